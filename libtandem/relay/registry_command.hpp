// "tandem-relay registry ...": the fleet's registry in Redis, managed so that
// nobody writes its keys by hand. Each change is one transaction that also
// raises the registry's version, then announced to the relays.
#pragma once

namespace tandem::relay_server {

// argv[0] is "registry". Exit code: 0 done, 1 failed, 2 usage.
int registryCommand(int argc, char** argv);

}  // namespace tandem::relay_server
