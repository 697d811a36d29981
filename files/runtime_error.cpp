#include "files/runtime_error.h"

#include <cerrno>
#include <cstdio>

#include "app/texts.h"
#include "console/console.h"
#include "files/bytefile.h"

// Host errors in the DOS numbering the program reports:
//   ENOENT                                   2  file not found (the file layer
//                                               makes it 3 when the directory is missing)
//   ENOTDIR, ENAMETOOLONG                    3  path not found
//   EMFILE, ENFILE                           4  too many open files
//   EACCES, EPERM, EROFS, EISDIR, ELOOP,
//   ETXTBSY, EEXIST, EBUSY, ENXIO            5  access denied
//   EBADF                                    6  invalid handle
//   ENOMEM                                   8  not enough memory
//   EINVAL                                  12  invalid access
//   ENODEV                                  15  invalid drive
//   ENOSPC, EDQUOT, EFBIG, EPIPE           101  a write that cannot be done
//   EIO                                     30  read fault (a failed write is 101 at the write)
//   anything else                            5  the system refused
int dosErrorFromErrno(int hostErrno) {
  switch (hostErrno) {
    case ENOENT:
      return errFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return errPathNotFound;
    case EMFILE:
    case ENFILE:
      return errTooManyOpenFiles;
    case EBADF:
      return errInvalidHandle;
    case ENOMEM:
      return errNotEnoughMemory;
    case EINVAL:
      return errInvalidAccess;
    case ENODEV:
      return errInvalidDrive;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EPIPE:
      return errWriteFailed;
    case EIO:
      return errReadFault;
    default:
      return errAccessDenied;
  }
}

std::string runtimeErrorMessage(int code, CodePlace place) {
  char where[16];
  std::snprintf(where, sizeof where, "%04X:%04X", static_cast<unsigned>(place.segment),
                static_cast<unsigned>(place.offset));
  return std::string(texts::runtimeErrorPrefix) + std::to_string(code) + " at " + where + ".\r\n";
}

void runtimeError(int code, CodePlace place) {
  flushAllFiles();
  quitProgram(code, runtimeErrorMessage(code, place));
}
