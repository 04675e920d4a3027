#pragma once
// The net::Error a call throws; a call that throws none fails the test.

#include <gtest/gtest.h>

#include "net/error.h"

namespace orv::net::testing {

template <class F>
Error CatchNetError(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "expected a net::Error";
  return Error(Error::Kind::Other, "<none>");
}

}  // namespace orv::net::testing
