#include "discovery/mdns_result.hpp"

namespace tandem::addon {

namespace {
std::string copy(const char* text) { return text ? std::string(text) : std::string(); }
}  // namespace

MdnsResult::~MdnsResult() { tandem_client_mdns_result_free(handle_); }

MdnsAction MdnsResult::action() const {
    switch (tandem_client_mdns_result_get_action(handle_)) {
        case 0:
            return MdnsAction::Add;
        case 1:
            return MdnsAction::Update;
        case 2:
            return MdnsAction::Remove;
        default:
            return MdnsAction::Other;
    }
}

std::string MdnsResult::deviceId() const { return copy(tandem_client_mdns_result_get_device_id(handle_)); }

std::string MdnsResult::productId() const {
    return copy(tandem_client_mdns_result_get_product_id(handle_));
}

std::string MdnsResult::txtItems() const { return copy(tandem_client_mdns_result_get_txt_items(handle_)); }

}  // namespace tandem::addon
