// Text of the last operating-system error (errno of the calling thread).
#ifndef RUXO_OSERROR_H
#define RUXO_OSERROR_H

#include "ruxo.h"   // declares DescribeOSError

// Text for one error number: a constant row text, or "Unknown Error %d"
// formatted into the shared static buffer.
const char *oserrorDescribe(int number);

#endif
