// A TurboJPEG handle released when it goes out of scope.
#pragma once

#include <turbojpeg.h>

namespace tavrin::media {

struct TjHandle {
  tjhandle handle;
  ~TjHandle() {
    if (handle) tjDestroy(handle);
  }
};

}  // namespace tavrin::media
