// Where a caller last found the entry of one key in a shared table, so that
// asking again for the same key skips the table's search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hj {

// Kept by the caller and only read or filled by the table `Table`, under
// its own lock (or against a generation it reads atomically). The table
// counts a generation up whenever it drops entries: a handle filled before
// then may point at nothing and is filled again by a search. `Where` is how
// the table reaches the entry (a pointer, an iterator, a shared pointer).
template <class Table, class Where>
class EntryHandle {
 public:
  EntryHandle() = default;

 private:
  friend Table;

  bool Holds(const Table* table, std::uint64_t generation, std::string_view key) const {
    return table_ == table && generation_ == generation && key_ == key;
  }
  void Fill(const Table* table, std::uint64_t generation, std::string_view key, Where where) {
    table_ = table;
    generation_ = generation;
    key_.assign(key);
    where_ = std::move(where);
  }
  void Clear() {
    table_ = nullptr;
    where_ = Where();
  }

  std::string key_;
  const Table* table_ = nullptr;
  std::uint64_t generation_ = 0;
  Where where_{};
};

}  // namespace hj
