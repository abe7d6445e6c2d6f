#include "core/byte_stream.hpp"

namespace tandem {
namespace {

class TcpByteStream final : public ByteStream {
public:
    explicit TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
        std::error_code ec;
        socket_.set_option(asio::ip::tcp::no_delay(true), ec);
        auto remote = socket_.remote_endpoint(ec);
        description_ = ec ? std::string("tcp") : "tcp " + remote.address().to_string() + ":" +
                                                      std::to_string(remote.port());
    }
    asio::any_io_executor executor() override { return socket_.get_executor(); }
    void readSome(asio::mutable_buffer buffer, Handler handler) override {
        socket_.async_read_some(buffer, std::move(handler));
    }
    void writeSome(asio::const_buffer buffer, Handler handler) override {
        socket_.async_write_some(buffer, std::move(handler));
    }
    void close() override {
        std::error_code ec;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }
    std::string describe() const override { return description_; }

private:
    asio::ip::tcp::socket socket_;
    std::string description_;
};

}  // namespace

std::unique_ptr<ByteStream> makeTcpByteStream(asio::ip::tcp::socket socket) {
    return std::make_unique<TcpByteStream>(std::move(socket));
}

}  // namespace tandem
