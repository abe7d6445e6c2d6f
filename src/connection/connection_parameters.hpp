// The validated inputs of one connect attempt. A record only exists once it
// has passed the rules of its kind.
#pragma once

#include <cstdint>
#include <string>

namespace tandem::addon {

enum class ConnectionType : std::int32_t { DirectCandidate = 0, Local = 1, Remote = 2, Autoroute = 3 };

class ConnectionParameters {
public:
    static ConnectionParameters directCandidate(const std::string& ipAddress);
    static ConnectionParameters local(const std::string& productId, const std::string& deviceId);
    static ConnectionParameters remote(const std::string& productId, const std::string& deviceId,
                                       const std::string& serverConnectToken,
                                       const std::string& serverKey);
    static ConnectionParameters autoroute(const std::string& productId, const std::string& deviceId,
                                          const std::string& serverConnectToken,
                                          const std::string& serverKey, bool remoteEnabled);

    ConnectionParameters(ConnectionParameters&& other) noexcept;
    ConnectionParameters& operator=(ConnectionParameters&& other) noexcept;
    ConnectionParameters(const ConnectionParameters&) = delete;
    ConnectionParameters& operator=(const ConnectionParameters&) = delete;

    // Throws std::runtime_error with the first rule the record breaks.
    void validate() const;

    ConnectionType type() const { return type_; }
    const std::string& ipAddress() const { return ipAddress_; }
    const std::string& productId() const { return productId_; }
    const std::string& deviceId() const { return deviceId_; }
    const std::string& serverConnectToken() const { return serverConnectToken_; }
    const std::string& serverKey() const { return serverKey_; }
    bool remoteEnabled() const { return remoteEnabled_; }

    // Only for tests of the rules: a record of any type, unchecked.
    static ConnectionParameters uncheckedForTest(ConnectionType type, std::string ipAddress,
                                                 std::string productId, std::string deviceId,
                                                 std::string serverConnectToken,
                                                 std::string serverKey);

private:
    ConnectionParameters() = default;

    ConnectionType type_ = ConnectionType::Local;
    std::string ipAddress_;
    std::string productId_;
    std::string deviceId_;
    std::string serverConnectToken_;
    std::string serverKey_;
    bool remoteEnabled_ = false;
};

}  // namespace tandem::addon
