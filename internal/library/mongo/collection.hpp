// The collection model over the shared client (model.hpp gives the contract).
#pragma once

#include <memory>
#include <string>

#include "internal/library/mongo/client.hpp"
#include "internal/library/mongo/model.hpp"

namespace brimwell::mongo {

// The model of `collection` in `database`, served by `client`.
std::shared_ptr<Model> NewCollectionModel(std::shared_ptr<Client> client, std::string database,
                                          std::string collection);

}  // namespace brimwell::mongo
