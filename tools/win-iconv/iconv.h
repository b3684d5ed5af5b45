/* A small iconv for the Windows build, which has none: only the conversions the PDF library's
 * C++ interface asks for, between UTF-8, UTF-16LE and UTF-16BE. POSIX semantics: EILSEQ on
 * invalid input, EINVAL on a sequence cut off at the end of the input, E2BIG when the output
 * is full; on each, the pointers stop before the sequence that was not converted. No byte
 * order mark is read or written (the byte order is in the name). */
#ifndef KOVRA_WIN_ICONV_H
#define KOVRA_WIN_ICONV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *iconv_t;

iconv_t iconv_open(const char *tocode, const char *fromcode);
size_t iconv(iconv_t cd, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft);
int iconv_close(iconv_t cd);

#ifdef __cplusplus
}
#endif

#endif
