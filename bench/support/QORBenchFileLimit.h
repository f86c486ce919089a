// QORBenchFileLimit.h - room for the descriptors a bench program opens.
#pragma once

#include <cstddef>

// Raises this process's open-file limit to `descriptors` plus a margin for
// its own files, as far as the hard limit allows.
void QORBenchRaiseFileLimit(std::size_t descriptors);
