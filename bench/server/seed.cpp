// Prepares a velmor-server for the load run: registers `accounts` fresh accounts,
// pushes `count` items to each in batches of 200 as a client would, and prints one
// line per account with its bearer token and feed head ("<token> <head>"), which the
// wrk scripts choose among, as requests from many devices would arrive.
//
//   bench_server_seed <port> <count> [accounts]

#include "server/crypto_util.h"

#include <cstdio>
#include <httplib.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

using Json = nlohmann::ordered_json;
using namespace velmor::server;

namespace {

// Registers a new account; its token, or empty on failure.
std::string registerAccount(httplib::Client& client) {
    Json kdf;
    kdf["algorithm"] = "pbkdf2";
    kdf["salt"] = base64Encode(randomBytes(16));
    kdf["memory"] = 0;
    kdf["iterations"] = 600000;
    kdf["parallelism"] = 1;
    Json body;
    body["email"] = "bench-" + toHex(randomBytes(6)) + "@example.com";
    body["authKey"] = base64Encode(randomBytes(32));
    body["kdf"] = kdf;
    body["wrappedKey"] = Json{{"cipher", base64Encode(randomBytes(32))},
                              {"nonce", base64Encode(randomBytes(12))},
                              {"mac", base64Encode(randomBytes(16))}};
    body["device"] = Json{{"id", newUuid()}, {"name", "Linux PC"}, {"platform", "linux"}};
    const auto registered = client.Post("/v1/auth/register", body.dump(), "application/json");
    if (!registered || registered->status != 200)
        return {};
    return Json::parse(registered->body)["token"].get<std::string>();
}

// Pushes `count` new items; the feed head afterwards, or -1 on failure.
long long fill(httplib::Client& client, const std::string& token, int count) {
    const httplib::Headers auth{{"Authorization", "Bearer " + token}};
    // Items shaped like sealed hosts: about 400 bytes of Base64 ciphertext each.
    const std::string cipher = base64Encode(randomBytes(300));
    long long head = 0;
    for (int start = 0; start < count; start += 200) {
        Json items = Json::array();
        for (int i = start; i < std::min(count, start + 200); ++i) {
            Json item;
            item["id"] = newUuid();
            item["type"] = i % 3 == 0 ? "identity" : "host";
            item["cipher"] = cipher;
            item["nonce"] = base64Encode(randomBytes(12));
            item["mac"] = base64Encode(randomBytes(16));
            char hlc[64];
            std::snprintf(hlc, sizeof hlc, "%016lld:%04d:seed", 1700000000000LL + i, 0);
            item["hlc"] = hlc;
            item["deleted"] = false;
            item["updatedAt"] = 1700000000000LL + i;
            items.push_back(item);
        }
        const auto pushed =
            client.Post("/v1/sync/push", auth, Json{{"items", items}}.dump(), "application/json");
        if (!pushed || pushed->status != 200)
            return -1;
        head = Json::parse(pushed->body)["cursor"].get<long long>();
    }
    return head;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: bench_server_seed <port> <count> [accounts]\n";
        return 2;
    }
    const int port = std::stoi(argv[1]);
    const int count = std::stoi(argv[2]);
    const int accounts = argc == 4 ? std::stoi(argv[3]) : 1;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60);

    for (int a = 0; a < accounts; ++a) {
        const std::string token = registerAccount(client);
        if (token.empty()) {
            std::cerr << "bench_server_seed: registration failed\n";
            return 1;
        }
        const long long head = fill(client, token, count);
        if (head < 0) {
            std::cerr << "bench_server_seed: push failed\n";
            return 1;
        }
        std::cout << token << " " << head << "\n";
    }
    return 0;
}
