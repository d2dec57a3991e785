#include "runtime/mq/kafka/topic_filter.h"

namespace hj::mq::kafka {

TopicFilter::TopicFilter(std::string_view filter) {
  for (char c : filter) {
    if (c == '+') {
      elems_.push_back({Kind::NotSlash, 0});
      elems_.push_back({Kind::NotSlashRun, 0});
    } else if (c == '#') {
      elems_.push_back({Kind::AnyRun, 0});
    } else {
      elems_.push_back({Kind::Char, c});
    }
  }
}

// Runs the filter as a small automaton over the topic: `cur[i]` tells that the
// first i elements can match the topic read so far. Linear in topic length
// times filter length; no backtracking.
bool TopicFilter::Match(std::string_view topic) const {
  const std::size_t m = elems_.size();
  std::vector<char> cur(m + 1, 0), next(m + 1, 0);
  auto close = [&](std::vector<char>& s) {
    // A run may match nothing: skip over it.
    for (std::size_t i = 0; i < m; ++i)
      if (s[i] && (elems_[i].kind == Kind::NotSlashRun || elems_[i].kind == Kind::AnyRun))
        s[i + 1] = 1;
  };
  cur[0] = 1;
  close(cur);
  for (char ch : topic) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (std::size_t i = 0; i < m; ++i) {
      if (!cur[i]) continue;
      const Elem& e = elems_[i];
      switch (e.kind) {
        case Kind::Char:
          if (ch == e.c) next[i + 1] = 1, any = true;
          break;
        case Kind::NotSlash:
          if (ch != '/') next[i + 1] = 1, any = true;
          break;
        case Kind::NotSlashRun:
          if (ch != '/') next[i] = 1, any = true;
          break;
        case Kind::AnyRun:
          next[i] = 1, any = true;
          break;
      }
    }
    if (!any) return false;
    close(next);
    cur.swap(next);
  }
  return cur[m] != 0;
}

}  // namespace hj::mq::kafka
