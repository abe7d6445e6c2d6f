#include "connection/connection_parameters.hpp"

#include <stdexcept>
#include <utility>

namespace tandem::addon {

namespace {

std::string takeString(std::string& s) {
    std::string out = std::move(s);
    s.clear();
    return out;
}

}  // namespace

ConnectionParameters ConnectionParameters::directCandidate(const std::string& ipAddress) {
    ConnectionParameters p;
    p.type_ = ConnectionType::DirectCandidate;
    p.ipAddress_ = ipAddress;
    p.validate();
    return p;
}

ConnectionParameters ConnectionParameters::local(const std::string& productId,
                                                 const std::string& deviceId) {
    ConnectionParameters p;
    p.type_ = ConnectionType::Local;
    p.productId_ = productId;
    p.deviceId_ = deviceId;
    p.validate();
    return p;
}

ConnectionParameters ConnectionParameters::remote(const std::string& productId,
                                                  const std::string& deviceId,
                                                  const std::string& serverConnectToken,
                                                  const std::string& serverKey) {
    ConnectionParameters p;
    p.type_ = ConnectionType::Remote;
    p.productId_ = productId;
    p.deviceId_ = deviceId;
    p.serverConnectToken_ = serverConnectToken;
    p.serverKey_ = serverKey;
    p.remoteEnabled_ = true;
    p.validate();
    return p;
}

ConnectionParameters ConnectionParameters::autoroute(const std::string& productId,
                                                     const std::string& deviceId,
                                                     const std::string& serverConnectToken,
                                                     const std::string& serverKey,
                                                     bool remoteEnabled) {
    ConnectionParameters p = remote(productId, deviceId, serverConnectToken, serverKey);
    p.type_ = ConnectionType::Autoroute;
    p.remoteEnabled_ = remoteEnabled;
    p.validate();
    return p;
}

ConnectionParameters ConnectionParameters::uncheckedForTest(ConnectionType type,
                                                            std::string ipAddress,
                                                            std::string productId,
                                                            std::string deviceId,
                                                            std::string serverConnectToken,
                                                            std::string serverKey) {
    ConnectionParameters p;
    p.type_ = type;
    p.ipAddress_ = std::move(ipAddress);
    p.productId_ = std::move(productId);
    p.deviceId_ = std::move(deviceId);
    p.serverConnectToken_ = std::move(serverConnectToken);
    p.serverKey_ = std::move(serverKey);
    return p;
}

ConnectionParameters::ConnectionParameters(ConnectionParameters&& other) noexcept
    : type_(other.type_),
      ipAddress_(takeString(other.ipAddress_)),
      productId_(takeString(other.productId_)),
      deviceId_(takeString(other.deviceId_)),
      serverConnectToken_(takeString(other.serverConnectToken_)),
      serverKey_(takeString(other.serverKey_)),
      remoteEnabled_(other.remoteEnabled_) {}

ConnectionParameters& ConnectionParameters::operator=(ConnectionParameters&& other) noexcept {
    type_ = other.type_;
    ipAddress_ = takeString(other.ipAddress_);
    productId_ = takeString(other.productId_);
    deviceId_ = takeString(other.deviceId_);
    serverConnectToken_ = takeString(other.serverConnectToken_);
    serverKey_ = takeString(other.serverKey_);
    remoteEnabled_ = other.remoteEnabled_;
    return *this;
}

void ConnectionParameters::validate() const {
    auto set = [](const std::string& s) { return !s.empty(); };
    switch (type_) {
        case ConnectionType::DirectCandidate:
            if (!set(ipAddress_))
                throw std::runtime_error("IP address is empty for direct candidate connection");
            if (set(productId_) || set(deviceId_) || set(serverConnectToken_) || set(serverKey_))
                throw std::runtime_error(
                    "Product ID, Device ID, Server Connect Token or Server Key should not be set "
                    "for direct candidate connection");
            return;
        case ConnectionType::Local:
            if (!set(productId_) || !set(deviceId_))
                throw std::runtime_error("Product ID and Device ID are required for local connection");
            if (set(ipAddress_) || set(serverConnectToken_) || set(serverKey_))
                throw std::runtime_error(
                    "IP address, Server Connect Token or Server Key should not be set for local "
                    "connection");
            return;
        case ConnectionType::Remote:
        case ConnectionType::Autoroute:
            if (!set(productId_) || !set(deviceId_) || !set(serverConnectToken_) || !set(serverKey_))
                throw std::runtime_error(
                    "Product ID, Device ID, Server Connect Token and Server Key are required for "
                    "remote connection");
            if (set(ipAddress_))
                throw std::runtime_error("IP address should not be set for remote connection");
            return;
    }
    throw std::runtime_error("Invalid connection type");
}

}  // namespace tandem::addon
