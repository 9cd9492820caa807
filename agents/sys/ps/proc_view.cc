#include "agents/sys/ps/proc_view.h"

#include "log/log.h"

namespace quellor::ps {

ProcSource& ProcView::Source() const {
  if (!source) log::Fatalln("Discovery was given no source to read /proc through");
  return *source;
}

}  // namespace quellor::ps
