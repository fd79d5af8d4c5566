/*
 * Gives each test its own database on a shared MongoDB server, with helpers to fill it, read it
 * back and turn documents into JSON or typed values. ServerURI supplies the address, ServerConf
 * splits it into repository settings, and TestDatabase builds its client from the same URI. Its
 * constructor keeps the client only after a ping succeeds, so a null client_ marks a failed setup
 * and the methods then return early. The destructor drops the database. Errors are reported as
 * test failures, so callers also have to handle empty results.
 */
#include "tests/support/store.hpp"

#include <mongoc/mongoc.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "tests/support/capture.hpp"

namespace brimwell::testsupport {
namespace {

constexpr const char* kURIVariable = "BRIMWELL_TEST_MONGO_URI";
// Keeps names within MongoDB's limit of 63 bytes: "t_" and 40 bytes, two underscores and a
// seven-digit pid make 51, which leaves 12 for the counter.
constexpr size_t kTestNameBytes = 40;

void initDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
  });
}

mongoc_client_t* asClient(void* p) { return static_cast<mongoc_client_t*>(p); }

// Outside a running test there is no TestInfo, so "nontest" stands in. Characters such as '/' from
// parameterised tests, which a database name may not hold, become '_': "Suite/0" gives "Suite_0".
std::string testNamePart() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string raw = info ? std::string(info->test_suite_name()) + "_" + info->name() : "nontest";
  std::string out;
  for (char c : raw) {
    if (out.size() == kTestNameBytes) break;
    // The cast matters because isalnum is undefined for a negative char, such as a byte of UTF-8
    // text.
    out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  return out;
}

// The pid separates test processes running side by side, and the counter separates databases
// within one process, even when long test names are cut to the same text. Test Store.Reads in
// process 812 first gets "t_Store_Reads_812_1".
std::string uniqueDatabaseName() {
  static std::atomic<int> counter{0};
  return "t_" + testNamePart() + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// Canonical form spells out number types, so an int64 5 reads {"$numberLong":"5"}, where relaxed
// form gives plain 5. A failed conversion yields an empty string.
std::string json(const mongo::Document& doc, bool canonical) {
  size_t len = 0;
  char* text = canonical ? bson_as_canonical_extended_json(doc.get(), &len)
                         : bson_as_relaxed_extended_json(doc.get(), &len);
  std::string out = text ? std::string(text, len) : std::string();
  bson_free(text);
  return out;
}

// Destroys the handle on every path out of a function. Declared before a cursor is opened, it
// outlives the cursor, which is destroyed explicitly.
struct Collection {
  mongoc_collection_t* ptr;
  ~Collection() { mongoc_collection_destroy(ptr); }
};

}  // namespace

StoreAddress SharedStore() {
  StoreAddress a;
  if (auto conf = ServerConf()) {
    std::string host = conf->Host;
    int port = static_cast<int>(conf->Port);
    // Splits "h:27018" into host "h" and port 27018, only when ServerConf left the port 0. A comma
    // means several hosts, and that text stays whole.
    if (auto colon = host.rfind(':'); port == 0 && colon != std::string::npos && host.find(',') == std::string::npos) {
      port = std::stoi(host.substr(colon + 1));
      host.resize(colon);
    }
    a.host = host;
    a.port = port > 0 ? port : 27017;
  }
  return a;
}

// Output from opening the store is shown only when opening fails. The capture stops before its
// text is read and the failure reported. Callers must check for null.
std::shared_ptr<mongo::DocumentDBUseCase> OpenQuietly(const mongo::Conf* conf, const std::string& collection) {
  OutputCapture quiet;
  auto opened = mongo::NewDocumentDB(conf, collection);
  quiet.Stop();
  if (opened.ok()) return *opened;
  ADD_FAILURE() << opened.error().Message() << quiet.Stdout() << quiet.Stderr();
  return nullptr;
}

std::string ServerURI() {
  const char* uri = std::getenv(kURIVariable);
  if (uri == nullptr || *uri == '\0') {
    ADD_FAILURE() << kURIVariable << " is not set: start a server with scripts/mongo-server.sh start";
    return "";
  }
  return uri;
}

std::optional<mongo::Conf> ServerConf() {
  std::string text = ServerURI();
  if (text.empty()) return std::nullopt;
  // Has to precede the first driver call. TestDatabase's constructor relies on this too, by
  // calling ServerConf before it touches the driver itself.
  initDriver();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &error);
  if (uri == nullptr) {
    ADD_FAILURE() << kURIVariable << " does not parse: " << error.message;
    return std::nullopt;
  }
  mongo::Conf conf;
  const mongoc_host_list_t* hosts = mongoc_uri_get_hosts(uri);
  // One TCP host fills Host and Port separately. Several hosts, or a Unix socket, go into Host as
  // one comma-separated text such as "a:27017,b:27018", and Port keeps its default.
  if (hosts != nullptr && hosts->next == nullptr && hosts->family != AF_UNIX) {
    conf.Host = hosts->host;
    conf.Port = hosts->port;
  } else {
    for (const mongoc_host_list_t* h = hosts; h != nullptr; h = h->next) {
      if (!conf.Host.empty()) conf.Host += ",";
      conf.Host += h->host_and_port;
    }
  }
  if (const char* user = mongoc_uri_get_username(uri)) conf.User = user;
  if (const char* password = mongoc_uri_get_password(uri)) conf.Password = password;
  // An authentication source has meaning only with a login, so it is copied only when the URI
  // names a user.
  if (const char* source = mongoc_uri_get_auth_source(uri); source && mongoc_uri_get_username(uri)) {
    conf.AuthSource = source;
  }
  if (const char* rs = mongoc_uri_get_replica_set(uri)) conf.ReplicaName = rs;
  conf.TLS = mongoc_uri_get_tls(uri);
  mongoc_uri_destroy(uri);
  return conf;
}

void TestDatabase::ClientDeleter::operator()(void* client) const { mongoc_client_destroy(asClient(client)); }

// Every early return leaves client_ null. ServerConf has already reported an unset or malformed
// URI, which is why the second parse can give up silently.
TestDatabase::TestDatabase() : name_(uniqueDatabaseName()) {
  std::optional<mongo::Conf> conf = ServerConf();
  if (!conf) return;
  conf_ = *conf;
  conf_.Database = name_;
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(ServerURI().c_str(), &error);
  if (uri == nullptr) return;
  // The driver waits 30 seconds for a server by default; three seconds let a test fail quickly
  // when none is running.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 3000);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 3000);
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (client == nullptr) {
    ADD_FAILURE() << "test server client: " << error.message;
    return;
  }
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  // The client connects lazily, so this ping is the first traffic and finds an unreachable server
  // here instead of in the middle of a test.
  bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
  bool ok = mongoc_client_command_simple(client, "admin", ping, nullptr, nullptr, &error);
  bson_destroy(ping);
  if (!ok) {
    ADD_FAILURE() << "test server " << ServerURI() << " unreachable: " << error.message;
    mongoc_client_destroy(client);
    return;
  }
  client_.reset(client);
}

// The body runs before members are destroyed, so the client is still alive for the drop, and the
// database handle goes before it.
TestDatabase::~TestDatabase() {
  if (!client_) return;
  mongoc_database_t* db = mongoc_client_get_database(asClient(client_.get()), name_.c_str());
  bson_error_t error;
  if (!mongoc_database_drop(db, &error)) ADD_FAILURE() << "dropping " << name_ << ": " << error.message;
  mongoc_database_destroy(db);
}

std::vector<mongo::Document> TestDatabase::Documents(const std::string& collection, const std::string& filterJSON,
                                                     const std::string& sortJSON) const {
  std::vector<mongo::Document> out;
  if (!client_) return out;
  mongo::Document filter = FromJSON(filterJSON);
  // Stays an empty options document without a sort; otherwise it becomes {"sort": {...}}, the form
  // the find call takes.
  mongo::Document opts;
  if (!sortJSON.empty()) {
    mongo::Document sort = FromJSON(sortJSON);
    BSON_APPEND_DOCUMENT(opts.get(), "sort", sort.get());
  }
  Collection coll{mongoc_client_get_collection(asClient(client_.get()), name_.c_str(), collection.c_str())};
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll.ptr, filter.get(), opts.get(), nullptr);
  // Points into the cursor's memory and is valid only until the next step, hence the copy of each
  // document.
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) out.push_back(mongo::Document::Copy(doc));
  bson_error_t error;
  // mongoc_cursor_next returns false both at the end and on an error, so the cursor is asked which
  // it was. Partial results are cleared so that they cannot pass for a full answer.
  if (mongoc_cursor_error(cursor, &error)) {
    ADD_FAILURE() << "reading " << collection << ": " << error.message;
    out.clear();
  }
  mongoc_cursor_destroy(cursor);
  return out;
}

void TestDatabase::Insert(const std::string& collection, const std::string& extendedJSON) const {
  if (!client_) return;
  mongo::Document doc = FromJSON(extendedJSON);
  Collection coll{mongoc_client_get_collection(asClient(client_.get()), name_.c_str(), collection.c_str())};
  bson_error_t error;
  if (!mongoc_collection_insert_one(coll.ptr, doc.get(), nullptr, nullptr, &error)) {
    ADD_FAILURE() << "inserting into " << collection << ": " << error.message;
  }
}

int64_t TestDatabase::Count(const std::string& collection, const std::string& filterJSON) const {
  if (!client_) return -1;
  mongo::Document filter = FromJSON(filterJSON);
  Collection coll{mongoc_client_get_collection(asClient(client_.get()), name_.c_str(), collection.c_str())};
  bson_error_t error;
  int64_t n = mongoc_collection_count_documents(coll.ptr, filter.get(), nullptr, nullptr, nullptr, &error);
  if (n < 0) ADD_FAILURE() << "counting " << collection << ": " << error.message;
  return n;
}

std::vector<std::pair<std::string, std::string>> TestDatabase::Indexes(const std::string& collection) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!client_) return out;
  Collection coll{mongoc_client_get_collection(asClient(client_.get()), name_.c_str(), collection.c_str())};
  mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(coll.ptr, nullptr);
  const bson_t* definition = nullptr;
  while (mongoc_cursor_next(cursor, &definition)) {
    bson_iter_t it;
    // The type is checked before the value is read; an index without a text name is listed under
    // "".
    std::string name = bson_iter_init_find(&it, definition, "name") && BSON_ITER_HOLDS_UTF8(&it)
                           ? bson_iter_utf8(&it, nullptr)
                           : "";
    out.emplace_back(name, CanonicalJSON(mongo::Document::Copy(definition)));
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) ADD_FAILURE() << "listing indexes of " << collection << ": " << error.message;
  mongoc_cursor_destroy(cursor);
  return out;
}

// Lists top-level keys in stored order, without entering nested documents, so a test can check
// field order.
std::vector<std::string> Keys(const mongo::Document& doc) {
  std::vector<std::string> keys;
  bson_iter_t it;
  if (bson_iter_init(&it, doc.get())) {
    while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it));
  }
  return keys;
}

std::string RelaxedJSON(const mongo::Document& doc) { return json(doc, false); }
std::string CanonicalJSON(const mongo::Document& doc) { return json(doc, true); }

// Malformed JSON records a test failure and gives an empty document. As a filter, that would match
// everything, so the recorded failure is what marks the result as unusable.
mongo::Document FromJSON(const std::string& extendedJSON) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(extendedJSON.data()),
                                   static_cast<ssize_t>(extendedJSON.size()), &error);
  if (doc == nullptr) {
    ADD_FAILURE() << "bad extended JSON " << extendedJSON << ": " << error.message;
    return mongo::Document();
  }
  return mongo::Document::Adopt(doc);
}

// A missing key and a value of another type both give nullopt. The explicit length preserves text
// containing NUL bytes.
std::optional<std::string> TextOf(const mongo::Document& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), key) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  uint32_t len = 0;
  const char* text = bson_iter_utf8(&it, &len);
  return std::string(text, len);
}

// No conversion takes place: a value stored as int32 5 gives nullopt, so a test notices when a
// field was written with the wrong width.
std::optional<int64_t> Int64Of(const mongo::Document& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), key) || !BSON_ITER_HOLDS_INT64(&it)) return std::nullopt;
  return bson_iter_int64(&it);
}

std::optional<bool> BoolOf(const mongo::Document& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), key) || !BSON_ITER_HOLDS_BOOL(&it)) return std::nullopt;
  return bson_iter_bool(&it);
}

std::string IDOf(const mongo::Document& doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), "_id") || !BSON_ITER_HOLDS_OID(&it)) return "";
  // An ObjectId is 12 bytes, so its text needs 24 hex digits and a terminating NUL.
  char hex[25];
  bson_oid_to_string(bson_iter_oid(&it), hex);
  return hex;
}

}  // namespace brimwell::testsupport
