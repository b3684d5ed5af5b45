/* See iconv.h. A descriptor is a pair of encodings; the conversions keep no state between
 * calls, since none of these encodings has shift states and no byte order mark is involved. */
#include "iconv.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

enum encoding { UTF8, UTF16LE, UTF16BE };

struct converter {
  enum encoding from, to;
};

static int same_name(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? (char)(*a - 'a' + 'A') : *a;
    if (x != *b) return 0;
  }
  return *a == *b;
}

static int encoding_of(const char *name, enum encoding *out) {
  if (!name) return 0;
  if (same_name(name, "UTF-8") || same_name(name, "UTF8")) *out = UTF8;
  else if (same_name(name, "UTF-16LE")) *out = UTF16LE;
  else if (same_name(name, "UTF-16BE")) *out = UTF16BE;
  else return 0;
  return 1;
}

iconv_t iconv_open(const char *tocode, const char *fromcode) {
  struct converter c;
  struct converter *p;
  if (!encoding_of(tocode, &c.to) || !encoding_of(fromcode, &c.from)) {
    errno = EINVAL;
    return (iconv_t)-1;
  }
  p = malloc(sizeof *p);
  if (!p) {
    errno = ENOMEM;
    return (iconv_t)-1;
  }
  *p = c;
  return p;
}

int iconv_close(iconv_t cd) {
  if (cd == (iconv_t)-1 || !cd) {
    errno = EBADF;
    return -1;
  }
  free(cd);
  return 0;
}

/* Reads one code point from s (n bytes left) into *cp; answers the bytes it takes, or 0 with
 * errno set (EINVAL: the sequence goes on past the end; EILSEQ: it is not valid). */
static size_t read_utf8(const unsigned char *s, size_t n, uint32_t *cp) {
  uint32_t c = s[0], min;
  size_t len, i;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) len = 2, c &= 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, c &= 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, c &= 0x07, min = 0x10000;
  else {
    errno = EILSEQ;  /* a continuation byte, an overlong lead (C0, C1) or beyond U+10FFFF */
    return 0;
  }
  for (i = 1; i < len; ++i) {
    if (i >= n) {
      errno = EINVAL;
      return 0;
    }
    if ((s[i] & 0xC0) != 0x80) {
      errno = EILSEQ;
      return 0;
    }
    c = (c << 6) | (s[i] & 0x3F);
    /* Refuse as soon as the prefix cannot lead to a valid character, so that a cut-off
     * invalid sequence is EILSEQ rather than EINVAL. */
    if (i == 1 && ((len == 3 && (c < 0x20 || (c >= 0x360 && c <= 0x37F))) ||
                   (len == 4 && (c < 0x10 || c > 0x10F)))) {
      errno = EILSEQ;
      return 0;
    }
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    errno = EILSEQ;
    return 0;
  }
  *cp = c;
  return len;
}

static uint32_t unit16(const unsigned char *s, int big_endian) {
  return big_endian ? (uint32_t)(s[0] << 8 | s[1]) : (uint32_t)(s[1] << 8 | s[0]);
}

static size_t read_utf16(const unsigned char *s, size_t n, int big_endian, uint32_t *cp) {
  uint32_t hi, lo;
  if (n < 2) {
    errno = EINVAL;
    return 0;
  }
  hi = unit16(s, big_endian);
  if (hi < 0xD800 || hi > 0xDFFF) {
    *cp = hi;
    return 2;
  }
  if (hi > 0xDBFF) {
    errno = EILSEQ;  /* a low surrogate without its high one */
    return 0;
  }
  if (n < 4) {
    errno = EINVAL;
    return 0;
  }
  lo = unit16(s + 2, big_endian);
  if (lo < 0xDC00 || lo > 0xDFFF) {
    errno = EILSEQ;
    return 0;
  }
  *cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
  return 4;
}

/* Writes cp into out (room bytes free); answers the bytes written, or 0 when it does not fit. */
static size_t write_utf8(uint32_t cp, unsigned char *out, size_t room) {
  size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  if (len > room) return 0;
  switch (len) {
    case 1: out[0] = (unsigned char)cp; break;
    case 2:
      out[0] = (unsigned char)(0xC0 | cp >> 6);
      out[1] = (unsigned char)(0x80 | (cp & 0x3F));
      break;
    case 3:
      out[0] = (unsigned char)(0xE0 | cp >> 12);
      out[1] = (unsigned char)(0x80 | (cp >> 6 & 0x3F));
      out[2] = (unsigned char)(0x80 | (cp & 0x3F));
      break;
    default:
      out[0] = (unsigned char)(0xF0 | cp >> 18);
      out[1] = (unsigned char)(0x80 | (cp >> 12 & 0x3F));
      out[2] = (unsigned char)(0x80 | (cp >> 6 & 0x3F));
      out[3] = (unsigned char)(0x80 | (cp & 0x3F));
  }
  return len;
}

static void put16(uint32_t u, unsigned char *out, int big_endian) {
  out[big_endian ? 0 : 1] = (unsigned char)(u >> 8);
  out[big_endian ? 1 : 0] = (unsigned char)(u & 0xFF);
}

static size_t write_utf16(uint32_t cp, unsigned char *out, size_t room, int big_endian) {
  if (cp < 0x10000) {
    if (room < 2) return 0;
    put16(cp, out, big_endian);
    return 2;
  }
  if (room < 4) return 0;
  cp -= 0x10000;
  put16(0xD800 | cp >> 10, out, big_endian);
  put16(0xDC00 | (cp & 0x3FF), out + 2, big_endian);
  return 4;
}

size_t iconv(iconv_t cd, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft) {
  const struct converter *c = cd;
  if (cd == (iconv_t)-1 || !cd) {
    errno = EBADF;
    return (size_t)-1;
  }
  /* No input: a reset of the shift state, of which these encodings have none. */
  if (!inbuf || !*inbuf) return 0;
  while (*inbytesleft > 0) {
    const unsigned char *in = (const unsigned char *)*inbuf;
    uint32_t cp;
    size_t took, wrote;
    took = c->from == UTF8 ? read_utf8(in, *inbytesleft, &cp)
                           : read_utf16(in, *inbytesleft, c->from == UTF16BE, &cp);
    if (!took) return (size_t)-1;
    if (!outbuf || !*outbuf || !outbytesleft) {
      errno = E2BIG;
      return (size_t)-1;
    }
    wrote = c->to == UTF8 ? write_utf8(cp, (unsigned char *)*outbuf, *outbytesleft)
                          : write_utf16(cp, (unsigned char *)*outbuf, *outbytesleft, c->to == UTF16BE);
    if (!wrote) {
      errno = E2BIG;
      return (size_t)-1;
    }
    *inbuf += took;
    *inbytesleft -= took;
    *outbuf += wrote;
    *outbytesleft -= wrote;
  }
  return 0;
}
