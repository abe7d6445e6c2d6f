#include "discovery/mdns_result_future.hpp"

#include <stdexcept>
#include <utility>

#include "client/tandem_exception.hpp"

namespace tandem::addon {

std::shared_ptr<MdnsResult> MdnsResultFuture::waitResult() {
    tandem_client_future_wait(handle());
    markWaited();
    client::check(tandem_client_future_error_code(handle()));
    TandemClientMdnsResult* result = std::exchange(*slot(), nullptr);
    if (!result) throw std::runtime_error("The library resolved an mDNS result future without a result");
    return std::make_shared<MdnsResult>(result);
}

}  // namespace tandem::addon
