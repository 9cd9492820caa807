/*
 * Scans the rows once and copies out each one whose column texts equal those of all the criteria.
 */
#include "agents/sys/ps/select_sockets.h"

namespace quellor::ps {

std::vector<SocketRow> SelectSockets(std::span<const SocketRow> rows, std::span<const Criterion> criteria) {
  std::vector<SocketRow> out;
  for (const SocketRow& row : rows) {
    bool ok = true;
    for (const Criterion& c : criteria) {
      // Field returns an empty string for an unknown column, so without Knows a criterion with
      // empty text would match it.
      if (!row.Knows(c.column) || row.Field(c.column) != c.text) {
        ok = false;
        break;
      }
    }
    if (ok) out.push_back(row);
  }
  return out;
}

}  // namespace quellor::ps
