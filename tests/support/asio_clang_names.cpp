// Asio's compiled part (base/async/asio_impl.cpp) comes from the tree's
// compiler, GCC, while the tests' own code may compile with clang, which
// mangles these six explicit specializations apart from GCC (their defaulted
// constraint parameter). Defined again here, compiled by clang, under clang's
// names; they do what Asio's own definitions do.
#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {

#define TAVRIN_AS_ASIO_DOES(function, property)                             \
  template <>                                                               \
  any_io_executor any_io_executor::function(const property& p, int) const { \
    return static_cast<const base_type&>(*this).function(p);                \
  }

TAVRIN_AS_ASIO_DOES(require, execution::blocking_t::never_t)
TAVRIN_AS_ASIO_DOES(prefer, execution::blocking_t::possibly_t)
TAVRIN_AS_ASIO_DOES(prefer, execution::outstanding_work_t::tracked_t)
TAVRIN_AS_ASIO_DOES(prefer, execution::outstanding_work_t::untracked_t)
TAVRIN_AS_ASIO_DOES(prefer, execution::relationship_t::fork_t)
TAVRIN_AS_ASIO_DOES(prefer, execution::relationship_t::continuation_t)

#undef TAVRIN_AS_ASIO_DOES

}  // namespace boost::asio
