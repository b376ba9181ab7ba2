// Asio's compiled part (base/async/asio_impl.cpp) comes from the tree's
// compiler, GCC, while the tests' own code may compile with clang, which
// mangles these six explicit specializations apart from GCC (their defaulted
// constraint parameter). Defined again here, compiled by clang, under clang's
// names; they do what Asio's own definitions do.
#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {

template <>
any_io_executor any_io_executor::require(const execution::blocking_t::never_t& p, int) const {
  return static_cast<const base_type&>(*this).require(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::blocking_t::possibly_t& p, int) const {
  return static_cast<const base_type&>(*this).prefer(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::outstanding_work_t::tracked_t& p,
                                        int) const {
  return static_cast<const base_type&>(*this).prefer(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::outstanding_work_t::untracked_t& p,
                                        int) const {
  return static_cast<const base_type&>(*this).prefer(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::relationship_t::fork_t& p, int) const {
  return static_cast<const base_type&>(*this).prefer(p);
}

template <>
any_io_executor any_io_executor::prefer(const execution::relationship_t::continuation_t& p,
                                        int) const {
  return static_cast<const base_type&>(*this).prefer(p);
}

}  // namespace boost::asio
