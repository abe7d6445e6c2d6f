/*
 * Implements the registry subcommands, each a short exchange with Redis over one connection. The
 * parser accepts only known commands with the right number of operands, and run() relies on that
 * when it indexes them. Commands that change something first read and check what they need, then
 * gather their writes and give them to commit(), which applies them with a version increment and
 * announces the new version. New products, keys and devices go through the relay's own
 * configuration parser before they are written.
 */
#include "registry_command.hpp"

#include <hiredis/hiredis.h>

#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon_support/command_line.hpp"
#include "daemon_support/safe_file.hpp"
#include "redis_keys.hpp"
#include "redis_registry.hpp"

namespace tandem::relay_server {
namespace {

using daemon::UsageError;
using nlohmann::json;

struct RegistryOptions {
    std::string redisUrl;
    std::string command;
    std::vector<std::string> operands;
};

std::string registryUsage() {
    return "usage: tandem-relay registry --redis URL COMMAND\n"
           "  add-product PRODUCT        adds the server keys read from standard input, one a line,\n"
           "                             to PRODUCT (made when new)\n"
           "  remove-server-key PRODUCT  removes the keys read from standard input (not the last one)\n"
           "  remove-product PRODUCT     removes PRODUCT with its server keys and its devices\n"
           "  add-device PRODUCT DEVICE FINGERPRINT\n"
           "                             lets the device with that key attach (replaces its fingerprint)\n"
           "  remove-device PRODUCT DEVICE\n"
           "                             detaches the device and refuses it from now on\n"
           "  list                       products (how many server keys, never the keys), devices and\n"
           "                             the relay each is attached to\n"
           "  export [FILE]              the whole registry, server keys included, as a relay\n"
           "                             configuration file: to FILE (made with mode 0600, never\n"
           "                             overwritten) or to standard output\n"
           "  import [FILE]              replaces the whole registry with FILE's (or standard input's),\n"
           "                             checked as a configuration file first\n"
           "  clear                      empties the registry: the relays detach every device at once\n"
           "                             (an empty registry they find otherwise waits to be confirmed)\n"
           "  --redis URL                as tandem-relay --redis takes it\n";
}

// Options and words may come in any order: the first word that is not an option is the command and
// later ones are its operands. An operand that begins with a dash is therefore taken for an
// option.
RegistryOptions parseRegistryOptions(int argc, char** argv) {
    RegistryOptions o;
    daemon::Arguments args(argc, argv);
    while (args.next()) {
        const std::string& a = args.flag();
        if (a == "--redis") o.redisUrl = args.value();
        else if (a == "--help" || a == "-h") throw UsageError("");
        else if (!a.empty() && a[0] == '-') throw UsageError("unknown option: " + a);
        else if (o.command.empty()) o.command = a;
        else o.operands.push_back(a);
    }
    if (o.redisUrl.empty()) throw UsageError("--redis is required");
    struct Operands {
        const char* command;
        std::size_t least, most;
    };
    static const std::vector<Operands> kOperands = {
        {"add-product", 1, 1}, {"remove-server-key", 1, 1}, {"remove-product", 1, 1}, {"add-device", 3, 3},
        {"remove-device", 2, 2}, {"list", 0, 0}, {"export", 0, 1}, {"import", 0, 1}, {"clear", 0, 0},
    };
    if (o.command.empty()) throw UsageError("which command?");
    for (const auto& [name, least, most] : kOperands)
        if (name == o.command) {
            // Both bounds are inclusive: add-device needs exactly 3 operands, while export takes 0
            // or 1 and reports "at most 1 operand" when given two.
            if (o.operands.size() < least || o.operands.size() > most)
                throw UsageError(o.command + " takes " +
                                 (least == most ? std::to_string(least) : "at most " + std::to_string(most)) +
                                 " operand" + (most == 1 ? "" : "s"));
            return o;
        }
    throw UsageError("unknown command: " + o.command);
}

// Server keys from standard input: one a line, trailing blanks dropped, blank and # lines skipped.
std::vector<std::string> readKeys() {
    std::vector<std::string> keys;
    std::string line;
    while (std::getline(std::cin, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (!line.empty() && line[0] != '#') keys.push_back(line);
    }
    // Input with nothing but blanks and comments is an error, so the callers can count on at least
    // one key and do not build a command without members.
    if (keys.empty()) throw std::runtime_error("no server key on standard input");
    return keys;
}

// Redis answers a missing key with an empty list, so an unknown product gives an empty set here,
// not an error.
std::set<std::string> members(RedisLink& link, const std::string& key) {
    auto list = replyStrings(link.run({"SMEMBERS", key}).get());
    return {list.begin(), list.end()};
}

// Checks one product (and maybe one device) as the relays will, by the configuration's own rules.
relay::RelayConfig check(const std::string& productId, const std::set<std::string>& keys,
                         const json& devices = json::array()) {
    // Builds a configuration in memory that holds just this product, so the parser's rules apply
    // without a second copy of them here. The parser throws when a rule is broken, which ends the
    // command before anything is written.
    json doc = {{"products", {{{"productId", productId}, {"serverKeys", keys}}}}, {"devices", devices}};
    std::string text;
    // dump() throws on text that is not valid UTF-8; the library's own message would mean little
    // to whoever typed the id.
    try {
        text = doc.dump();
    } catch (const json::exception&) {
        throw std::runtime_error("ids and server keys must be UTF-8");
    }
    return relay::parseRelayConfig(text);
}

// Runs the writes as one transaction with the version raised, then tells the
// relays; `committed` runs with the new version before they are told.
void commit(RedisLink& link, std::vector<RedisCommand> writes,
            const std::function<void(const std::string&)>& committed = {}) {
    // For one write the batch is MULTI, the write, INCR, EXEC: four replies, of which only the
    // last holds results. The EXEC array then has two elements, the write's and the version's.
    std::vector<RedisCommand> all{{"MULTI"}};
    all.insert(all.end(), writes.begin(), writes.end());
    all.push_back({"INCR", redis_keys::kVersion});
    all.push_back({"EXEC"});
    auto replies = link.runAll(all);
    // Points into replies, which must outlive every use of exec below.
    const redisReply* exec = replies.back().get();
    if (!exec || exec->type != REDIS_REPLY_ARRAY || exec->elements != writes.size() + 1)
        throw RedisError("the change was not committed");
    // EXEC does not stop at or undo a command that fails while running; the error sits in that
    // command's own element, so each one has to be looked at.
    for (std::size_t i = 0; i < exec->elements; ++i)
        if (exec->element[i]->type == REDIS_REPLY_ERROR)
            throw RedisError(std::string("Redis said: ") + std::string(exec->element[i]->str, exec->element[i]->len));
    // INCR is queued last, so its result, the new version, is the last element.
    const std::string version = std::to_string(replyInteger(exec->element[exec->elements - 1]));
    if (committed) committed(version);
    // Sent after EXEC, so a relay that reads the registry on hearing this finds the change already
    // there.
    link.run({"PUBLISH", redis_keys::kChanged, version});
}

// Deletes every product with its server keys and devices.
std::vector<RedisCommand> deleteAll(RedisLink& link) {
    std::vector<RedisCommand> deletes;
    // Keys and devices are stored under names made from the product id, so the product set is read
    // to learn which ones to delete. Nothing is deleted here: the caller puts the commands in its
    // own transaction.
    for (const auto& p : members(link, redis_keys::kProducts)) {
        deletes.push_back({"DEL", redis_keys::serverKeys(p)});
        deletes.push_back({"DEL", redis_keys::devices(p)});
    }
    deletes.push_back({"DEL", redis_keys::kProducts});
    return deletes;
}

std::string readAll(std::istream& in) {
    std::string text;
    char buf[65536];
    // The last block usually fails the read because it is short, yet its bytes count: 70000 bytes
    // arrive as 65536 and then 4464 with the stream failed, and gcount() keeps that second block.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        // Checked after each block, so memory stays within one block of the limit however long the
        // input is.
        if (text.size() > 16 * 1024 * 1024) throw std::runtime_error("standard input: more than 16 MiB");
    }
    return text;
}

bool productExists(RedisLink& link, const std::string& productId) {
    return replyInteger(link.run({"SISMEMBER", redis_keys::kProducts, productId}).get()) == 1;
}

void requireProduct(RedisLink& link, const std::string& productId) {
    if (!productExists(link, productId))
        throw std::runtime_error("no product \"" + productId + "\": add-product first");
}

int run(RegistryOptions& o) {
    std::string error;
    auto address = redisAddressFrom(o.redisUrl, error);
    // A bad URL is a mistake in the command line, hence a usage error and not a failed command.
    if (!address) throw UsageError("--redis: " + error);
    RedisLink link(*address, std::chrono::milliseconds(5000));
    const auto& ops = o.operands;

    if (o.command == "add-product") {
        const std::string& p = ops[0];
        // The present keys are read so that the check covers the product as it will be, not just
        // the additions. With A and B stored and B and C given, the union has 3 keys and the
        // output says 1 added.
        std::set<std::string> keys = members(link, redis_keys::serverKeys(p));
        const std::size_t before = keys.size();
        std::vector<std::string> fresh = readKeys();
        keys.insert(fresh.begin(), fresh.end());
        check(p, keys);
        // Keys that are already stored are sent too; SADD ignores them.
        RedisCommand add{"SADD", redis_keys::serverKeys(p)};
        add.insert(add.end(), fresh.begin(), fresh.end());
        // Adding the product id again does no harm, so new and existing products take the same
        // path.
        commit(link, {{"SADD", redis_keys::kProducts, p}, add});
        std::cout << "product " << p << ": " << keys.size() << " server keys (" << keys.size() - before
                  << " added)\n";
    } else if (o.command == "remove-server-key") {
        const std::string& p = ops[0];
        requireProduct(link, p);
        std::set<std::string> keys = members(link, redis_keys::serverKeys(p));
        std::size_t removed = 0;
        RedisCommand remove{"SREM", redis_keys::serverKeys(p)};
        // erase() tells whether the key was there, so unknown and repeated keys are skipped: with
        // A and B stored, the input B, B, X removes one key.
        for (const auto& k : readKeys())
            if (keys.erase(k)) {
                remove.push_back(k);
                ++removed;
            }
        // Refused before any write, so the product keeps all its keys.
        if (keys.empty()) throw std::runtime_error("that would leave product \"" + p + "\" without a server key; "
                                                   "remove-product removes it");
        // SREM without members is an error in Redis, and with nothing removed there is no change
        // to announce.
        if (removed) commit(link, {remove});
        std::cout << "product " << p << ": " << keys.size() << " server keys (" << removed << " removed)\n";
    } else if (o.command == "remove-product") {
        const std::string& p = ops[0];
        requireProduct(link, p);
        // The id, the keys and the devices go in one transaction, so no relay can read a product
        // that is only partly removed.
        commit(link, {{"SREM", redis_keys::kProducts, p}, {"DEL", redis_keys::serverKeys(p)},
                      {"DEL", redis_keys::devices(p)}});
        std::cout << "product " << p << " removed with its devices\n";
    } else if (o.command == "add-device") {
        const std::string &p = ops[0], &d = ops[1];
        requireProduct(link, p);
        // The product's stored keys are included so that the device is checked as part of a
        // complete product.
        auto config = check(p, members(link, redis_keys::serverKeys(p)),
                            json::array({{{"productId", p}, {"deviceId", d}, {"fingerprint", ops[2]}}}));
        // The checked configuration holds just this device. The fingerprint is taken from it, not
        // from the operand, so what is stored is what the parser gave back.
        const std::string& fingerprint = config.devices.begin()->second.fingerprint;
        commit(link, {{"HSET", redis_keys::devices(p), d, fingerprint}});
        std::cout << "device " << p << "/" << d << " may attach with fingerprint " << fingerprint << "\n";
    } else if (o.command == "remove-device") {
        const std::string &p = ops[0], &d = ops[1];
        // HEXISTS answers 0 for a missing hash as well, so an unknown product ends up here without
        // a check of its own.
        if (replyInteger(link.run({"HEXISTS", redis_keys::devices(p), d}).get()) != 1)
            throw std::runtime_error("no device \"" + p + "/" + d + "\"");
        commit(link, {{"HDEL", redis_keys::devices(p), d}});
        std::cout << "device " << p << "/" << d << " removed\n";
    } else if (o.command == "export") {
        json doc = readRegistry(link);
        const std::string text = doc.dump(2) + "\n";
        if (ops.empty()) {
            // The warning and the summary go to standard error, so standard output carries only
            // the JSON and can be redirected to a file.
            std::cerr << "tandem-relay registry: the export holds every server key in the clear; keep it private\n";
            std::cout << text << std::flush;
        } else {
            daemon::writeNewPrivateFile(ops[0], text);
        }
        std::cerr << "exported " << doc["products"].size() << " products and " << doc["devices"].size()
                  << " devices\n";
    } else if (o.command == "import") {
        // A backup holds the server keys: as private as the relay's own file.
        const std::string text =
            ops.empty() ? readAll(std::cin) : daemon::readFileSafely(ops[0], 16 * 1024 * 1024, daemon::Privacy::OwnerOnly);
        // Parsed in full before the first delete is even gathered: a malformed file leaves the
        // registry as it was.
        const relay::RelayConfig config = relay::parseRelayConfig(text);
        if (config.products.empty()) throw std::runtime_error("nothing to import: no products (clear empties the registry)");
        // The deletes must come first in the transaction. A product in both the old registry and
        // the file would otherwise lose its new keys and devices.
        std::vector<RedisCommand> writes = deleteAll(link);
        RedisCommand products{"SADD", redis_keys::kProducts};
        for (const auto& [id, product] : config.products) {
            products.push_back(id);
            RedisCommand keys{"SADD", redis_keys::serverKeys(id)};
            keys.insert(keys.end(), product.serverKeys.begin(), product.serverKeys.end());
            writes.push_back(keys);
        }
        writes.push_back(products);
        // Collects one HSET per product: devices p1/a, p1/b and p2/c give two commands, the first
        // with two field and value pairs. A product without devices gets none, since HSET needs at
        // least one pair.
        std::map<std::string, RedisCommand> devices;
        for (const auto& [key, device] : config.devices) {
            auto& hset = devices[key.first];
            if (hset.empty()) hset = {"HSET", redis_keys::devices(key.first)};
            hset.push_back(key.second);
            hset.push_back(device.fingerprint);
        }
        for (auto& [product, hset] : devices) writes.push_back(hset);
        commit(link, writes);
        std::cout << "imported " << config.products.size() << " products and " << config.devices.size()
                  << " devices\n";
    } else if (o.command == "clear") {
        // The mark carries the version this very commit produced and is set before the
        // announcement, so relays that react to it find the mark in place and can tell a
        // deliberate clear from a registry found empty.
        commit(link, deleteAll(link), [&link](const std::string& version) {
            link.run({"SET", redis_keys::kCleared, version});
        });
        std::cout << "registry cleared: the relays detach every device\n";
    } else {
        // The parser lets no unknown command through, so what remains here is list.
        json doc = readRegistry(link);
        for (const auto& product : doc["products"])
            std::cout << "product " << product["productId"].get<std::string>() << ": "
                      << product["serverKeys"].size() << " server keys\n";
        std::vector<RedisCommand> where;
        // One GET per device, in the order of the document, so that reply i belongs to device i
        // below.
        for (const auto& device : doc["devices"])
            where.push_back({"GET", redis_keys::attachment({device["productId"].get<std::string>(),
                                                            device["deviceId"].get<std::string>()})});
        auto replies = link.runAll(where);
        for (std::size_t i = 0; i < where.size(); ++i) {
            const auto& device = doc["devices"][i];
            // Parsing without exceptions turns bad text into a discarded value, which is not an
            // object; such a device is listed as not attached and the listing goes on.
            json record = json::parse(replyString(replies[i].get()), nullptr, false);
            const bool attached = record.is_object() && record.contains("address") && record["address"].is_string();
            std::cout << "device " << device["productId"].get<std::string>() << "/"
                      << device["deviceId"].get<std::string>() << " " << device["fingerprint"].get<std::string>()
                      << (attached ? " attached at " + record["address"].get<std::string>() : " not attached")
                      << "\n";
        }
    }
    return 0;
}

}  // namespace

int registryCommand(int argc, char** argv) {
    return daemon::runDaemon("tandem-relay registry", argc, argv, parseRegistryOptions, registryUsage, run);
}

}  // namespace tandem::relay_server
