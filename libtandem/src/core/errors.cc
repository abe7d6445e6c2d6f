// The error codes and their texts, both from the one table in the header.
#include "tandem_client.h"

// Written directly on each definition, the extern gives the constant external linkage; a plain
// const at namespace scope would be private to this file.
#define TANDEM_CLIENT_DEFINE_EC(name, value, text) \
    extern "C" const TandemClientError TANDEM_CLIENT_EC_##name = value;
TANDEM_CLIENT_ERROR_TABLE(TANDEM_CLIENT_DEFINE_EC)
#undef TANDEM_CLIENT_DEFINE_EC

extern "C" {
const int TANDEM_CLIENT_CONNECTION_EVENT_CONNECTED = 0;
const int TANDEM_CLIENT_CONNECTION_EVENT_CLOSED = 1;
const int TANDEM_CLIENT_CONNECTION_EVENT_CHANNEL_CHANGED = 2;
const int TANDEM_CLIENT_MDNS_RESULT_ACTION_ADD = 0;
const int TANDEM_CLIENT_MDNS_RESULT_ACTION_UPDATE = 1;
const int TANDEM_CLIENT_MDNS_RESULT_ACTION_REMOVE = 2;
const int TANDEM_CLIENT_CONNECTION_TYPE_RELAY = 0;
const int TANDEM_CLIENT_CONNECTION_TYPE_DIRECT = 1;

const char* tandem_client_error_get_message(TandemClientError ec) {
    switch (ec) {
// Each table row becomes a case label, so two rows with the same value would not compile.
#define TANDEM_CLIENT_EC_TEXT(name, value, text) \
    case value:                                  \
        return text;
        TANDEM_CLIENT_ERROR_TABLE(TANDEM_CLIENT_EC_TEXT)
#undef TANDEM_CLIENT_EC_TEXT
    }
    // Reached only by a value that no table row has.
    return "Unknown error code";
}
}
