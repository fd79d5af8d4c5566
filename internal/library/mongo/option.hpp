// Store connection settings and the client option hook built from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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
  // Connectivity check limit, and how long the client waits for a store
  // that stopped answering (ClientOptions::AnswerLimit); <= 0: 10 s.
  int64_t ConnectTimeoutMs = 0;
  // When set, the connectivity check ends by this time too (the run's
  // deadline), whatever ConnectTimeoutMs allows.
  std::optional<std::chrono::steady_clock::time_point> CheckDeadline;
  std::string TLSCAFile;           // "tlsCAFile" option when not empty
  // A whole connection string. When set it is used as it stands: Schema,
  // User, Password, Host, Port, AuthSource, ReplicaName, TLS and TLSCAFile
  // are ignored. Database and the client options still apply.
  std::string URI;
};

// The client's option set as a hook sees it before the client is created.
// The connection string supplies everything else; a field left empty keeps
// what the connection string (or the driver's default) says.
struct ClientOptions {
  // Limit of an operation whose context carries no deadline of its own; the
  // first ping at client creation runs under it.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(3);
  // Largest number of connections the client's pool keeps open at once.
  std::optional<uint64_t> MaxPoolSize;
  // Pooled connections kept when they are handed back. The driver keeps no
  // minimum of open connections; this only caps how many idle ones it keeps.
  std::optional<uint64_t> MinPoolSize;
  // Idle time after which a pooled connection should close. The driver
  // accepts the setting but does not act on it; it is kept so that a
  // configured value reaches the driver unchanged.
  std::optional<std::chrono::nanoseconds> MaxConnIdleTime;
  // Wire compressors offered to the server, in order of preference.
  std::vector<std::string> Compressors;
  // The longest the client waits for a usable server, counted from the
  // first call that found none: a store that stops answering (gone, cut
  // off) fails every call after this long, whatever the call's deadline,
  // and at once from then until a server is usable again.
  std::chrono::nanoseconds AnswerLimit = std::chrono::seconds(10);
};

// The connectivity check's limit: `connectTimeoutMs` when positive, else
// 10 s.
std::chrono::nanoseconds ConnectCheckLimit(int64_t connectTimeoutMs);

// A callable that may change the client's options before creation.
using ClientOptionHook = std::function<void(ClientOptions&)>;

// c.Compressors when it has an entry, else "zstd", "snappy".
std::vector<std::string> defaultCompressors(const Conf& c);

// A hook holding a copy of `cfg` that sets the pool sizes (when not 0), the
// idle time (when > 0) and always the compressors of defaultCompressors.
ClientOptionHook InitMongoOptions(const Conf& cfg);

}  // namespace brimwell::mongo
