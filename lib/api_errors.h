// The error results of the C API (tavjoin.h), which its files share.
#pragma once

#include "tavjoin.h"

#include <cstddef>

namespace tavjoin {

// An error is the size_t just below 0 by its code: tavjoin_is_error tells
// it from every other result.
inline std::size_t error_result(tavjoin_error error)
{
    return std::size_t{0} - static_cast<std::size_t>(error);
}

}  // namespace tavjoin
