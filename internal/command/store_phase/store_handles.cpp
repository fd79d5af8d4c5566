/*
 * Opens one store handle on the caller's thread and the rest on threads held back by a shared
 * future, then hands them out by collection, waiting for one that is still opening.
 */
#include "internal/command/store_phase/store_handles.hpp"

namespace brimwell::cmd {

namespace {
using Opened = errors::Result<std::shared_ptr<mongo::DocumentDBUseCase>>;
}

StoreHandles::StoreHandles(const mongo::Conf& conf, const std::string& first, const std::vector<std::string>& others)
    : conf_(conf) {
  // The threads for the other handles start first and wait for the first
  // handle, so that their pings then go out together.
  std::promise<void> firstOpen;
  std::shared_future<void> go = firstOpen.get_future().share();
  for (const std::string& collection : others) {
    // A collection named twice, or equal to the first, gets no second thread.
    if (collection == first || handles_.contains(collection)) continue;
    handles_.emplace(collection, std::async(std::launch::async, [this, collection, go] {
                                   go.wait();
                                   return mongo::NewDocumentDB(&conf_, collection);
                                 }).share());
  }
  // The first handle is wrapped in a ready future so that Must treats all of them alike.
  std::promise<Opened> opened;
  opened.set_value(mongo::MustOpenDocumentDB(&conf_, first));
  handles_.emplace(first, opened.get_future().share());
  firstOpen.set_value();
}

StoreHandles::~StoreHandles() {
  // The threads use conf_, so each must finish before the members are destroyed.
  for (auto& [collection, handle] : handles_) handle.wait();
}

std::shared_ptr<mongo::DocumentDBUseCase> StoreHandles::Must(const std::string& collection) {
  auto it = handles_.find(collection);
  if (it == handles_.end()) return mongo::MustOpenDocumentDB(&conf_, collection);
  const Opened& opened = it->second.get();
  if (!opened.ok()) mongo::ExitWithStoreError(opened.error());
  return *opened;
}

}  // namespace brimwell::cmd
