// Document: an owned BSON document (RAII around bson_t).
#pragma once

#include <bson/bson.h>

#include <utility>

namespace brimwell::mongo {

class Document {
 public:
  // An empty document.
  Document() : doc_(bson_new()) {}
  // Takes ownership of `doc` (from bson_new, BCON_NEW, bson_copy, ...).
  static Document Adopt(bson_t* doc) { return Document(doc); }
  // A deep copy of `doc`.
  static Document Copy(const bson_t* doc) { return Document(bson_copy(doc)); }

  Document(Document&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  Document& operator=(Document&& other) noexcept {
    if (this != &other) {
      if (doc_) bson_destroy(doc_);
      doc_ = std::exchange(other.doc_, nullptr);
    }
    return *this;
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document() {
    if (doc_) bson_destroy(doc_);
  }

  bson_t* get() { return doc_; }
  const bson_t* get() const { return doc_; }

 private:
  explicit Document(bson_t* doc) : doc_(doc) {}
  bson_t* doc_;
};

// A document the driver owns (a cursor's current one), seen for as long as
// the call that hands it over lasts. (bson_t itself cannot be a template
// argument without a warning: its declared alignment would be dropped.)
class DocumentView {
 public:
  explicit DocumentView(const bson_t* doc) : doc_(doc) {}
  const bson_t* get() const { return doc_; }

 private:
  const bson_t* doc_;
};

}  // namespace brimwell::mongo
