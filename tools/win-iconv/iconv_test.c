/* Checks of the small iconv, run by scripts/build-windows before the library goes into the
 * dependency cache: each case converts an input into an output buffer of a given size and
 * compares the result, errno, and how far both pointers moved. */
#include "iconv.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

struct conversion {
  const char *name, *to, *from;
  const char *in;
  size_t in_len, room;
  int error;               /* 0, or the errno of a (size_t)-1 answer */
  const char *out;         /* what was written */
  size_t out_len, consumed;
};

#define S(s) s, sizeof(s) - 1

static const struct conversion cases[] = {
    /* "A", U+00E9, U+4E2D (CJK), U+1F600 (a surrogate pair in UTF-16) */
    {"utf-8 to utf-16le", "UTF-16LE", "UTF-8", S("A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), 64, 0,
     S("A\0\xE9\0\x2D\x4E\x3D\xD8\x00\xDE"), 10},
    {"utf-8 to utf-16be", "UTF-16BE", "UTF-8", S("A\xE4\xB8\xAD\xF0\x9F\x98\x80"), 64, 0,
     S("\0A\x4E\x2D\xD8\x3D\xDE\x00"), 8},
    {"utf-16le to utf-8", "UTF-8", "UTF-16LE", S("A\0\xE9\0\x2D\x4E\x3D\xD8\x00\xDE"), 64, 0,
     S("A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), 10},
    {"utf-16be to utf-8", "UTF-8", "UTF-16BE", S("\x4E\x2D\xD8\x3D\xDE\x00"), 64, 0,
     S("\xE4\xB8\xAD\xF0\x9F\x98\x80"), 6},
    {"names in lower case", "utf-16le", "utf-8", S("\xE4\xB8\xAD"), 64, 0, S("\x2D\x4E"), 3},
    {"no byte order mark is written", "UTF-16LE", "UTF-8", S("a"), 2, 0, S("a\0"), 1},
    {"a byte order mark read is a character", "UTF-8", "UTF-16LE", S("\xFF\xFE"), 64, 0,
     S("\xEF\xBB\xBF"), 2},
    {"empty input", "UTF-8", "UTF-16LE", "", 0, 64, 0, "", 0, 0},

    /* The output fills: the character that does not fit is left whole in the input. */
    {"full before a 3-byte character", "UTF-8", "UTF-16LE", S("A\0\x2D\x4E"), 3, E2BIG, S("A"), 2},
    {"full before a surrogate pair", "UTF-16LE", "UTF-8", S("A\xF0\x9F\x98\x80"), 5, E2BIG, S("A\0"), 1},
    {"no room at all", "UTF-16BE", "UTF-8", S("A"), 0, E2BIG, "", 0, 0},

    /* Input cut off at the end. */
    {"utf-8 cut in a 3-byte character", "UTF-16LE", "UTF-8", S("A\xE4\xB8"), 64, EINVAL, S("A\0"), 1},
    {"utf-8 cut after a 4-byte lead", "UTF-16LE", "UTF-8", S("\xF0"), 64, EINVAL, "", 0, 0},
    {"utf-16 odd byte", "UTF-8", "UTF-16LE", S("A\0B"), 64, EINVAL, S("A"), 2},
    {"utf-16 high surrogate at the end", "UTF-8", "UTF-16BE", S("\0A\xD8\x3D"), 64, EINVAL, S("A"), 2},
    {"utf-16 high surrogate and one byte", "UTF-8", "UTF-16BE", S("\xD8\x3D\xDE"), 64, EINVAL, "", 0, 0},

    /* Invalid input. */
    {"utf-8 stray continuation byte", "UTF-16LE", "UTF-8", S("A\x80"), 64, EILSEQ, S("A\0"), 1},
    {"utf-8 overlong two bytes", "UTF-16LE", "UTF-8", S("\xC0\xAF"), 64, EILSEQ, "", 0, 0},
    {"utf-8 overlong three bytes", "UTF-16LE", "UTF-8", S("\xE0\x80\xAF"), 64, EILSEQ, "", 0, 0},
    {"utf-8 overlong prefix cut off", "UTF-16LE", "UTF-8", S("\xE0\x80"), 64, EILSEQ, "", 0, 0},
    {"utf-8 encoded surrogate", "UTF-16LE", "UTF-8", S("\xED\xA0\x80"), 64, EILSEQ, "", 0, 0},
    {"utf-8 beyond U+10FFFF", "UTF-16LE", "UTF-8", S("\xF4\x90\x80\x80"), 64, EILSEQ, "", 0, 0},
    {"utf-8 lead F5", "UTF-16LE", "UTF-8", S("\xF5\x80\x80\x80"), 64, EILSEQ, "", 0, 0},
    {"utf-8 lead then ASCII", "UTF-16LE", "UTF-8", S("\xE4" "A"), 64, EILSEQ, "", 0, 0},
    {"utf-16 lone low surrogate", "UTF-8", "UTF-16LE", S("A\0\x00\xDC"), 64, EILSEQ, S("A"), 2},
    {"utf-16 high surrogate then a letter", "UTF-8", "UTF-16BE", S("\xD8\x3D\0A"), 64, EILSEQ, "", 0, 0},
};

int main(void) {
  int failures = 0;
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct conversion *t = &cases[i];
    char out[64], in[64];
    char *ip = in, *op = out;
    size_t in_left = t->in_len, out_left = t->room, r;
    int err;
    iconv_t cd = iconv_open(t->to, t->from);
    memcpy(in, t->in, t->in_len);
    if (cd == (iconv_t)-1) {
      printf("FAIL %s: iconv_open refused\n", t->name);
      ++failures;
      continue;
    }
    errno = 0;
    r = iconv(cd, &ip, &in_left, &op, &out_left);
    err = r == (size_t)-1 ? errno : 0;
    if (err != t->error || (size_t)(op - out) != t->out_len || memcmp(out, t->out, t->out_len) != 0 ||
        (size_t)(ip - in) != t->consumed || in_left != t->in_len - t->consumed ||
        out_left != t->room - t->out_len) {
      printf("FAIL %s: errno %d (want %d), wrote %u bytes (want %u), read %u (want %u)\n", t->name, err,
             t->error, (unsigned)(op - out), (unsigned)t->out_len, (unsigned)(ip - in), (unsigned)t->consumed);
      ++failures;
    }
    iconv_close(cd);
  }

  /* Encodings other than these three are refused, as is UTF-16 without a byte order in its name. */
  {
    const char *refused[][2] = {{"UTF-16", "UTF-8"}, {"UTF-8", "GB18030"}, {"UTF-16LE", ""}, {"UTF-8X", "UTF-8"}};
    for (i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
      errno = 0;
      if (iconv_open(refused[i][0], refused[i][1]) != (iconv_t)-1 || errno != EINVAL) {
        printf("FAIL iconv_open(%s, %s) was not refused with EINVAL\n", refused[i][0], refused[i][1]);
        ++failures;
      }
    }
  }

  /* A conversion continues where a full output left it. */
  {
    iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
    char in[] = "\x2D\x4E\x87\x65", out[8];
    char *ip = in, *op = out;
    size_t in_left = 4, out_left = 4;
    if (iconv(cd, &ip, &in_left, &op, &out_left) != (size_t)-1 || errno != E2BIG) ++failures, puts("FAIL resume: no E2BIG");
    out_left += 4;
    if (iconv(cd, &ip, &in_left, &op, &out_left) != 0 || op - out != 6 || memcmp(out, "\xE4\xB8\xAD\xE6\x96\x87", 6) != 0)
      ++failures, puts("FAIL resume: the rest was not converted");
    /* A call without input resets the (empty) state and succeeds. */
    if (iconv(cd, NULL, NULL, NULL, NULL) != 0) ++failures, puts("FAIL reset");
    iconv_close(cd);
  }

  if (failures) {
    printf("%d iconv checks failed\n", failures);
    return 1;
  }
  puts("iconv: all checks passed");
  return 0;
}
