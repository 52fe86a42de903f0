#pragma once

#include <iosfwd>

#include "util/buffer_printers.h"

namespace telvo {

// Prints a logged byte range as the packets it holds, one after the other; bytes that are no
// packet are shown as a hex dump.
std::ostream& packet_printer(std::ostream& os, const TelvoBufPH& bytes);

// Makes packet_printer the process-wide printer of TelvoBufPH; returns the previous printer.
TelvoBufPH::Printer installPacketPrinter();

}  // namespace telvo
