// Store connection settings and the client option hook built from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brimwell::mongo {

// Connection settings: a plain value, copied freely. Zero values select the
// store layer's defaults.
struct Conf {
  std::string Schema = "mongodb";  // scheme; "mongodb" also when empty
  std::string User;                // without it the connection string has no user information
  std::string Password;            // used only together with User
  std::string Host;                // host, optionally ":port"; required
  int64_t Port = 0;                // appended when > 0 and Host has no port
  std::string Database;            // database of the collection; never in the connection string
  std::string AuthSource;          // "authSource" option when not empty
  std::string ReplicaName;         // "replicaSet" option when not empty
  bool TLS = false;                // "tls=true" when set
  uint64_t MaxPoolSize = 0;        // 0: the client's default
  uint64_t MinPoolSize = 0;        // 0: the client's default
  std::chrono::nanoseconds MaxConnIdleTime{0};  // <= 0: the client's default
  std::vector<std::string> Compressors;         // empty: "zstd", "snappy"
  int64_t ConnectTimeoutMs = 0;    // connectivity check limit; <= 0: 10 s
};

// The client's option set as a hook sees it before the client is created.
struct ClientOptions;

// A callable that may change the client's options before creation.
using ClientOptionHook = std::function<void(ClientOptions&)>;

}  // namespace brimwell::mongo
