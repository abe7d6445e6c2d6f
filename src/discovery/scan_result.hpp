// One discovered device, and the identity and order of the scanner's set.
#pragma once

#include <string>

namespace tandem::addon {

struct ScanResult {
    std::string productId;
    std::string deviceId;
    std::string deviceName;
};

// By device id, then product id, byte-wise on unsigned bytes; the name plays
// no part. std::string's comparison is exactly that (char_traits<char>
// compares as unsigned char, a proper prefix first).
struct ScanResultOrder {
    bool operator()(const ScanResult& a, const ScanResult& b) const {
        int byDevice = a.deviceId.compare(b.deviceId);
        if (byDevice != 0) return byDevice < 0;
        return a.productId.compare(b.productId) < 0;
    }
};

}  // namespace tandem::addon
