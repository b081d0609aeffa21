// Texts of operating-system error numbers.
//
// Each row pairs a symbolic errno name with its text; a row is present only
// where this system defines the name, and takes this system's number for it.
// Where two names share one number (EDEADLK and EDEADLOCK, EOPNOTSUPP and
// ENOTSUP on Linux), the first row of that number answers.
#include "oserror.h"
#include "logging.h"

#include <cerrno>
#include <cstdio>

// Turns an operating-system error number into readable text by searching a fixed table, and falls
// back to a formatted message when no row matches. The table pairs numbers with string literals
// and is never written to; the only changing state is one static buffer that holds the fallback
// message. DescribeOSError takes the calling thread's current errno and hands it to
// oserrorDescribe, which callers can also use directly when they already hold a number. Both
// return a pointer that the caller must not free. No setup call is needed, because the table
// consists of compile-time constants.
struct OSErrorRow {
    int number;
    const char *text;
};

// The preprocessor decides row by row what gets built in, so a new row needs its own #ifdef and a
// trailing comma, which lets any subset of rows form a valid list. An #ifdef sees macros only, so
// a number known merely as an enum constant would be left out. Rows are not sorted by number: on
// x86 Linux EDEADLK, 35, comes after ENOMSG, 42, which rules out a binary search. Moving a row can
// change which text a shared number gets. Each text repeats the symbolic name because the row has
// no separate field for it.
static const OSErrorRow gOSErrorRows[] = {
#ifdef EPERM
    {EPERM, "EPERM -- Operation not permitted"},
#endif
#ifdef ENOENT
    {ENOENT, "ENOENT -- No such file or directory"},
#endif
#ifdef ESRCH
    {ESRCH, "ESRCH -- No such process"},
#endif
#ifdef EINTR
    {EINTR, "EINTR -- Interrupted function call"},
#endif
#ifdef EIO
    {EIO, "EIO -- I/O error"},
#endif
#ifdef ENXIO
    {ENXIO, "ENXIO -- No such device or address"},
#endif
#ifdef E2BIG
    {E2BIG, "E2BIG -- Arg list too long"},
#endif
#ifdef ENOEXEC
    {ENOEXEC, "ENOEXEC -- Exec format error"},
#endif
#ifdef EBADF
    {EBADF, "EBADF -- Bad file number"},
#endif
#ifdef ECHILD
    {ECHILD, "ECHILD -- No child processes"},
#endif
#ifdef EAGAIN
    {EAGAIN, "EAGAIN -- Resource temporarily unavailable (also EWOULDBLOCK)"},
#endif
#ifdef ENOMEM
    {ENOMEM, "ENOMEM -- Not enough space"},
#endif
#ifdef EACCES
    {EACCES, "EACCES -- Permission denied"},
#endif
#ifdef EFAULT
    {EFAULT, "EFAULT -- Bad address"},
#endif
#ifdef ENOTBLK
    {ENOTBLK, "ENOTBLK -- Block device required"},
#endif
#ifdef EBUSY
    {EBUSY, "EBUSY -- Resource busy"},
#endif
#ifdef EEXIST
    {EEXIST, "EEXIST -- File exists"},
#endif
#ifdef EXDEV
    {EXDEV, "EXDEV -- Improper link"},
#endif
#ifdef ENODEV
    {ENODEV, "ENODEV -- No such device"},
#endif
#ifdef ENOTDIR
    {ENOTDIR, "ENOTDIR -- Not a directory"},
#endif
#ifdef EISDIR
    {EISDIR, "EISDIR -- Is a directory"},
#endif
#ifdef EINVAL
    {EINVAL, "EINVAL -- Invalid argument"},
#endif
#ifdef ENFILE
    {ENFILE, "ENFILE -- File table overflow"},
#endif
#ifdef EMFILE
    {EMFILE, "EMFILE -- Too many open files"},
#endif
#ifdef ENOTTY
    {ENOTTY, "ENOTTY -- Inappropriate I/O control operation"},
#endif
#ifdef ETXTBSY
    {ETXTBSY, "ETXTBSY -- Text file busy"},
#endif
#ifdef EFBIG
    {EFBIG, "EFBIG -- File too large"},
#endif
#ifdef ENOSPC
    {ENOSPC, "ENOSPC -- No space left on device"},
#endif
#ifdef ESPIPE
    {ESPIPE, "ESPIPE -- Illegal seek"},
#endif
#ifdef EROFS
    {EROFS, "EROFS -- Read only file system"},
#endif
#ifdef EMLINK
    {EMLINK, "EMLINK -- Too many links"},
#endif
#ifdef EPIPE
    {EPIPE, "EPIPE -- Broken pipe"},
#endif
#ifdef EDOM
    {EDOM, "EDOM -- Domain error"},
#endif
#ifdef ERANGE
    {ERANGE, "ERANGE -- Result too large"},
#endif
#ifdef ENOMSG
    {ENOMSG, "ENOMSG -- No message of desired type"},
#endif
#ifdef EIDRM
    {EIDRM, "EIDRM -- Identifier removed"},
#endif
#ifdef ECHRNG
    {ECHRNG, "ECHRNG -- Channel number out of range"},
#endif
#ifdef EL2NSYNC
    {EL2NSYNC, "EL2NSYNC -- Level 2 not synchronized"},
#endif
#ifdef EL3HLT
    {EL3HLT, "EL3HLT -- Level 3 halted"},
#endif
#ifdef EL3RST
    {EL3RST, "EL3RST -- Level 3 reset"},
#endif
#ifdef ELNRNG
    {ELNRNG, "ELNRNG -- Link number out of range"},
#endif
#ifdef EUNATCH
    {EUNATCH, "EUNATCH -- Protocol driver not attached"},
#endif
#ifdef ENOCSI
    {ENOCSI, "ENOCSI -- No CSI structure available"},
#endif
#ifdef EL2HLT
    {EL2HLT, "EL2HLT -- Level 2 halted"},
#endif
#ifdef EDEADLK
    {EDEADLK, "EDEADLK -- Resource deadlock avoided"},
#endif
#ifdef ENOLCK
    {ENOLCK, "ENOLCK -- No locks available"},
#endif
#ifdef EBADE
    {EBADE, "EBADE -- invalid exchange"},
#endif
#ifdef EBADR
    {EBADR, "EBADR -- invalid request descriptor"},
#endif
#ifdef EXFULL
    {EXFULL, "EXFULL -- exchange full"},
#endif
#ifdef ENOANO
    {ENOANO, "ENOANO -- no anode"},
#endif
#ifdef EBADRQC
    {EBADRQC, "EBADRQC -- invalid request code"},
#endif
#ifdef EBADSLT
    {EBADSLT, "EBADSLT -- invalid slot"},
#endif
#ifdef EDEADLOCK
    {EDEADLOCK, "EDEADLOCK -- file locking deadlock error"},
#endif
#ifdef EBFONT
    {EBFONT, "EBFONT -- bad font file fmt"},
#endif
#ifdef ENOSTR
    {ENOSTR, "ENOSTR -- Device not a stream"},
#endif
#ifdef ENODATA
    {ENODATA, "ENODATA -- no data (for no delay io)"},
#endif
#ifdef ETIME
    {ETIME, "ETIME -- timer expired"},
#endif
#ifdef ENOSR
    {ENOSR, "ENOSR -- out of streams resources"},
#endif
#ifdef ENONET
    {ENONET, "ENONET -- Machine is not on the network"},
#endif
#ifdef ENOPKG
    {ENOPKG, "ENOPKG -- Package not installed"},
#endif
#ifdef EREMOTE
    {EREMOTE, "EREMOTE -- The object is remote"},
#endif
#ifdef ENOLINK
    {ENOLINK, "ENOLINK -- the link has been severed"},
#endif
#ifdef EADV
    {EADV, "EADV -- advertise error"},
#endif
#ifdef ESRMNT
    {ESRMNT, "ESRMNT -- srmount error"},
#endif
#ifdef ECOMM
    {ECOMM, "ECOMM -- Communication error on send"},
#endif
#ifdef EPROTO
    {EPROTO, "EPROTO -- Protocol error"},
#endif
#ifdef EMULTIHOP
    {EMULTIHOP, "EMULTIHOP -- multihop attempted"},
#endif
#ifdef EBADMSG
    {EBADMSG, "EBADMSG -- Bad message"},
#endif
#ifdef ENAMETOOLONG
    {ENAMETOOLONG, "ENAMETOOLONG -- Filename too long"},
#endif
#ifdef EOVERFLOW
    {EOVERFLOW, "EOVERFLOW -- value too large to be stored in data type"},
#endif
#ifdef ENOTUNIQ
    {ENOTUNIQ, "ENOTUNIQ -- given log. name not unique"},
#endif
#ifdef EBADFD
    {EBADFD, "EBADFD -- f.d. invalid for this operation"},
#endif
#ifdef EREMCHG
    {EREMCHG, "EREMCHG -- Remote address changed"},
#endif
#ifdef ELIBACC
    {ELIBACC, "ELIBACC -- Can't access a needed shared lib."},
#endif
#ifdef ELIBBAD
    {ELIBBAD, "ELIBBAD -- Accessing a corrupted shared lib."},
#endif
#ifdef ELIBSCN
    {ELIBSCN, "ELIBSCN -- .lib section in a.out corrupted."},
#endif
#ifdef ELIBMAX
    {ELIBMAX, "ELIBMAX -- Attempting to link in too many libs."},
#endif
#ifdef ELIBEXEC
    {ELIBEXEC, "ELIBEXEC -- Attempting to exec a shared library."},
#endif
#ifdef EILSEQ
    {EILSEQ, "EILSEQ -- Illegal byte sequence."},
#endif
#ifdef ENOSYS
    {ENOSYS, "ENOSYS -- Function not implemented"},
#endif
#ifdef ELOOP
    {ELOOP, "ELOOP -- Symbolic link loop"},
#endif
#ifdef ERESTART
    {ERESTART, "ERESTART -- Restartable system call"},
#endif
#ifdef ESTRPIPE
    {ESTRPIPE, "ESTRPIPE -- if pipe/FIFO, don't sleep in stream head"},
#endif
#ifdef ENOTEMPTY
    {ENOTEMPTY, "ENOTEMPTY -- Directory not empty"},
#endif
#ifdef EUSERS
    {EUSERS, "EUSERS -- Too many users (for UFS)"},
#endif
#ifdef ENOTSOCK
    {ENOTSOCK, "ENOTSOCK -- Socket operation on non-socket"},
#endif
#ifdef EDESTADDRREQ
    {EDESTADDRREQ, "EDESTADDRREQ -- Destination address required"},
#endif
#ifdef EMSGSIZE
    {EMSGSIZE, "EMSGSIZE -- Inappropriate message buffer length"},
#endif
#ifdef EPROTOTYPE
    {EPROTOTYPE, "EPROTOTYPE -- Protocol wrong type for socket"},
#endif
#ifdef ENOPROTOOPT
    {ENOPROTOOPT, "ENOPROTOOPT -- Protocol not available"},
#endif
#ifdef EPROTONOSUPPORT
    {EPROTONOSUPPORT, "EPROTONOSUPPORT -- Protocol not supported"},
#endif
#ifdef ESOCKTNOSUPPORT
    {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT -- Socket type not supported"},
#endif
#ifdef EOPNOTSUPP
    {EOPNOTSUPP, "EOPNOTSUPP -- Operation not supported on socket"},
#endif
#ifdef EPFNOSUPPORT
    {EPFNOSUPPORT, "EPFNOSUPPORT -- Protocol family not supported"},
#endif
#ifdef EAFNOSUPPORT
    {EAFNOSUPPORT, "EAFNOSUPPORT -- Address family not supported by protocol family"},
#endif
#ifdef EADDRINUSE
    {EADDRINUSE, "EADDRINUSE -- Address already in use"},
#endif
#ifdef EADDRNOTAVAIL
    {EADDRNOTAVAIL, "EADDRNOTAVAIL -- Can't assign requested address"},
#endif
#ifdef ENETDOWN
    {ENETDOWN, "ENETDOWN -- Network is down"},
#endif
#ifdef ENETUNREACH
    {ENETUNREACH, "ENETUNREACH -- Network is unreachable"},
#endif
#ifdef ENETRESET
    {ENETRESET, "ENETRESET -- Network dropped connection because of reset"},
#endif
#ifdef ECONNABORTED
    {ECONNABORTED, "ECONNABORTED -- Software caused connection abort"},
#endif
#ifdef ECONNRESET
    {ECONNRESET, "ECONNRESET -- Connection reset by peer"},
#endif
#ifdef ENOBUFS
    {ENOBUFS, "ENOBUFS -- No buffer space available"},
#endif
#ifdef EISCONN
    {EISCONN, "EISCONN -- Socket is already connected"},
#endif
#ifdef ENOTCONN
    {ENOTCONN, "ENOTCONN -- Socket is not connected"},
#endif
#ifdef EUCLEAN
    {EUCLEAN, "EUCLEAN -- Structure needs cleaning"},
#endif
#ifdef ENOTNAM
    {ENOTNAM, "ENOTNAM -- Not a XENIX named type file"},
#endif
#ifdef ENAVAIL
    {ENAVAIL, "ENAVAIL -- No XENIX semaphores available"},
#endif
#ifdef EISNAM
    {EISNAM, "EISNAM -- Is a named type file"},
#endif
#ifdef EREMOTEIO
    {EREMOTEIO, "EREMOTEIO -- Remote I/O error"},
#endif
#ifdef EINIT
    {EINIT, "EINIT -- Reserved for future"},
#endif
#ifdef EREMDEV
    {EREMDEV, "EREMDEV -- Error 142"},
#endif
#ifdef ESHUTDOWN
    {ESHUTDOWN, "ESHUTDOWN -- Can't send after socket shutdown"},
#endif
#ifdef ETOOMANYREFS
    {ETOOMANYREFS, "ETOOMANYREFS -- Too many references: can't splice"},
#endif
#ifdef ETIMEDOUT
    {ETIMEDOUT, "ETIMEDOUT -- Connection timed out"},
#endif
#ifdef ECONNREFUSED
    {ECONNREFUSED, "ECONNREFUSED -- Connection refused"},
#endif
#ifdef EHOSTDOWN
    {EHOSTDOWN, "EHOSTDOWN -- Host is down"},
#endif
#ifdef EHOSTUNREACH
    {EHOSTUNREACH, "EHOSTUNREACH -- No route to host"},
#endif
#ifdef EALREADY
    {EALREADY, "EALREADY -- operation already in progress"},
#endif
#ifdef EINPROGRESS
    {EINPROGRESS, "EINPROGRESS -- operation now in progress"},
#endif
#ifdef ESTALE
    {ESTALE, "ESTALE -- Stale NFS file handle"},
#endif
#ifdef ECANCELED
    {ECANCELED, "ECANCELED -- AIO operation canceled"},
#endif
#ifdef EIORESID
    {EIORESID, "EIORESID -- block not fully transferred"},
#endif
#ifdef ENOLIMFILE
    {ENOLIMFILE, "ENOLIMFILE -- share database not open"},
#endif
#ifdef EPROCLIM
    {EPROCLIM, "EPROCLIM -- process limit reached"},
#endif
#ifdef EDISJOINT
    {EDISJOINT, "EDISJOINT -- Lnode hierarchy is disjoint"},
#endif
#ifdef ENOLOGIN
    {ENOLOGIN, "ENOLOGIN -- Login not allowed for user"},
#endif
#ifdef ELOGINLIM
    {ELOGINLIM, "ELOGINLIM -- Login limit reached"},
#endif
#ifdef EGROUPLOOP
    {EGROUPLOOP, "EGROUPLOOP -- Loop in lnode hierarchy"},
#endif
#ifdef ENOATTACH
    {ENOATTACH, "ENOATTACH -- Attach to lnode not allowed"},
#endif
#ifdef ENOTSUP
    {ENOTSUP, "ENOTSUP -- Not supported (POSIX 1003.1b)"},
#endif
#ifdef ENOATTR
    {ENOATTR, "ENOATTR -- Attribute not found"},
#endif
#ifdef EDIRCORRUPTED
    {EDIRCORRUPTED, "EDIRCORRUPTED -- Directory is corrupted"},
#endif
#ifdef EDQUOT
    {EDQUOT, "EDQUOT -- Disk quota exceeded"},
#endif
#ifdef ENFSREMOTE
    {ENFSREMOTE, "ENFSREMOTE -- Object is remote"},
#endif
#ifdef ECONTROLLER
    {ECONTROLLER, "ECONTROLLER -- controlling proccess can not be controlled"},
#endif
#ifdef ENOTCONTROLLER
    {ENOTCONTROLLER, "ENOTCONTROLLER -- process not a frs controlling process"},
#endif
#ifdef EENQUEUED
    {EENQUEUED, "EENQUEUED -- process is under control of frame scheduler"},
#endif
#ifdef ENOTENQUEUED
    {ENOTENQUEUED, "ENOTENQUEUED -- process is not control of frame scheduler"},
#endif
#ifdef EJOINED
    {EJOINED, "EJOINED -- process already joined to a frame scheduler"},
#endif
#ifdef ENOTJOINED
    {ENOTJOINED, "ENOTJOINED -- process has not joined a frame scheduler"},
#endif
#ifdef ENOPROC
    {ENOPROC, "ENOPROC -- process not found"},
#endif
#ifdef EMUSTRUN
    {EMUSTRUN, "EMUSTRUN -- process is set mustrun"},
#endif
#ifdef ENOTSTOPPED
    {ENOTSTOPPED, "ENOTSTOPPED -- not in stopped state"},
#endif
#ifdef ECLOCKCPU
    {ECLOCKCPU, "ECLOCKCPU -- operation not allowed on clock cpu"},
#endif
#ifdef EINVALSTATE
    {EINVALSTATE, "EINVALSTATE -- Invalid state for requested operation"},
#endif
#ifdef ENOEXIST
    {ENOEXIST, "ENOEXIST -- does not exist"},
#endif
#ifdef EENDOFMINOR
    {EENDOFMINOR, "EENDOFMINOR -- end of minor"},
#endif
#ifdef EBUFSIZE
    {EBUFSIZE, "EBUFSIZE -- Inappropriate buffer length"},
#endif
#ifdef EEMPTY
    {EEMPTY, "EEMPTY -- empty major or minor"},
#endif
#ifdef ENOINTRGROUP
    {ENOINTRGROUP, "ENOINTRGROUP -- no available interrupt group"},
#endif
#ifdef EINVALMODE
    {EINVALMODE, "EINVALMODE -- Invalid mode"},
#endif
#ifdef ECANTEXTENT
    {ECANTEXTENT, "ECANTEXTENT -- Non extendable timing source"},
#endif
#ifdef EINVALTIME
    {EINVALTIME, "EINVALTIME -- Time is out of range"},
#endif
#ifdef EDESTROYED
    {EDESTROYED, "EDESTROYED -- Destroyed or being destroyed"},
#endif
};

// Text for a number without a row; overwritten by the next such call.
static char gErrStr[256];

// The result is never null, but its lifetime depends on the path taken. A match returns a string
// literal, which stays valid and unchanged for the whole run. A miss returns gErrStr, so a caller
// that wants to keep such a message, or to compare the messages of two unknown numbers, must copy
// the first before asking again. With unknown numbers 9001 and then 9002, both returned pointers
// are equal and both read "Unknown Error 9002". The caller can't tell the two kinds of pointer
// apart by type, so it is simplest to treat every result as short-lived.
const char *oserrorDescribe(int number)
{
    // The search runs from the top and returns at the first equal number, which is what gives
    // earlier rows precedence over later ones. On Linux, number 2 is compared with EPERM, 1, then
    // matches ENOENT, 2, and returns after two comparisons. An unknown number is compared with
    // every row before the loop ends. The range-based loop takes its bounds from the array itself,
    // so rows can come and go with the platform without a separate count or an end marker to
    // maintain. Iterating by const reference reads the rows in place.
    for (const OSErrorRow &row : gOSErrorRows)
        if (row.number == number)
            return row.text;
    // Reached when no row matched, which includes zero and negative numbers, since errno names
    // stand for positive values. A negated code such as -2 is therefore not looked up as 2 but
    // gives "Unknown Error -2". The longest message with a 32-bit int is "Unknown Error
    // -2147483648": 14 characters of prefix, 11 for the number and a terminating zero make 26
    // bytes, well within the 256 available. The sizeof yields the full buffer size only because
    // gErrStr is an array; if it became a pointer, the limit would shrink to the size of a
    // pointer.
    snprintf(gErrStr, sizeof gErrStr, "Unknown Error %d", number);
    return gErrStr;
}

// errno is read once, here, and passed on by value, so nothing that happens during the lookup can
// alter which error is described. Call this straight after the operation that failed, because
// other library calls in between, even successful ones, may change errno. If something else must
// run first, save errno and pass the saved number to oserrorDescribe. The value means something
// only after a call has reported failure; with errno at zero the text is "Unknown Error 0", not a
// success message. C linkage keeps the symbol name unmangled, so C code can link to it.
extern "C" const char *DescribeOSError(void) { return oserrorDescribe(errno); }
