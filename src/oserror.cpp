// Texts of operating-system error numbers.
#include "oserror.h"

const char *oserrorDescribe(int) { return ""; }
extern "C" const char *DescribeOSError(void) { return ""; }
