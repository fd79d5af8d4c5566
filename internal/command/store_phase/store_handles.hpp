// The store handles of a full run, opened ahead of the store phase.
//
// Each handle is opened as a repository constructor opens it (its two log
// lines and its connectivity check), but on a thread of its own, all at the
// same time, while the run goes on. The first handle is opened at once, on
// the caller's thread: it creates the store client, and a store that cannot
// be used ends the run there, before anyone is registered. The others then
// open side by side, each on its own pooled connection, so that the store
// phase later finds the handles open and one warm connection for each read
// it sends at the same time.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/library/errors/result.hpp"
#include "internal/library/mongo/doc-db.hpp"
#include "internal/library/mongo/option.hpp"

namespace brimwell::cmd {

class StoreHandles {
 public:
  // Opens the handle on `first` (ending the process as MustOpenDocumentDB
  // does when it cannot), then starts opening one on each of `others`.
  StoreHandles(const mongo::Conf& conf, const std::string& first, const std::vector<std::string>& others);
  ~StoreHandles();
  StoreHandles(const StoreHandles&) = delete;
  StoreHandles& operator=(const StoreHandles&) = delete;

  // The handle on `collection`, once it is open. When it could not be
  // opened, the run ends as a repository constructor ends it (the store
  // layer's message on standard error, exit status 2); a collection that was
  // not named at construction is opened now, the same way.
  std::shared_ptr<mongo::DocumentDBUseCase> Must(const std::string& collection);

  const mongo::Conf& Conf() const { return conf_; }

 private:
  mongo::Conf conf_;  // the futures' threads read it until they are done
  std::map<std::string, std::shared_future<errors::Result<std::shared_ptr<mongo::DocumentDBUseCase>>>> handles_;
};

}  // namespace brimwell::cmd
