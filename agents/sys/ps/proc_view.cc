/*
 * Ends the process when a view lacks a source.
 */
#include "agents/sys/ps/proc_view.h"

#include "log/log.h"

namespace quellor::ps {

// Declared [[noreturn]], so Fatalln must never return here.
void ProcView::NoSource() { log::Fatalln("Discovery was given no source to read /proc through"); }

}  // namespace quellor::ps
