// One browse result as the library hands it out.
#pragma once

#include <string>

struct TandemClientMdnsResult {
    int action = 0;  // 0 add, 1 update, 2 remove
    std::string deviceId;
    std::string productId;
    std::string txtItems;  // a JSON object text
};
