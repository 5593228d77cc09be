// Fuzzes the reading of compare's count against an oracle in exact rational arithmetic: the
// grammar is checked by a scanner of its own, the value rounded to a 64-bit mantissa (ties to
// even) with big integers, then truncated and cut to its low 64 bits.
#include <gmp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "motion/parse.h"

namespace {

struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

[[noreturn]] void mismatch(const std::string& in, const std::string& what) {
  std::fprintf(stderr, "input %s: %s\n", camsweep::quoteText(in).c_str(), what.c_str());
  std::abort();
}

// The oracle's changed pixels for num/den (both positive), or nothing when the value is out
// of the range it computes (then only 0 is checked).
uint64_t lowBitsOfRounded(const mpz_t num, const mpz_t den) {
  // t = floor(num * 2^s / den) with 2^63 <= t < 2^64.
  long s =
      64 - static_cast<long>(mpz_sizeinbase(num, 2)) + static_cast<long>(mpz_sizeinbase(den, 2));
  Mpz n, d, t, r, twice;
  for (;;) {
    mpz_set(n.v, num);
    mpz_set(d.v, den);
    if (s >= 0) {
      mpz_mul_2exp(n.v, n.v, static_cast<unsigned long>(s));
    } else {
      mpz_mul_2exp(d.v, d.v, static_cast<unsigned long>(-s));
    }
    mpz_fdiv_qr(t.v, r.v, n.v, d.v);
    size_t bits = mpz_sizeinbase(t.v, 2);
    if (bits > 64) {
      --s;
    } else if (bits < 64) {
      ++s;
    } else {
      break;
    }
  }
  mpz_mul_2exp(twice.v, r.v, 1);
  int c = mpz_cmp(twice.v, d.v);
  if (c > 0 || (c == 0 && mpz_odd_p(t.v))) mpz_add_ui(t.v, t.v, 1);
  if (mpz_sizeinbase(t.v, 2) > 64) {
    mpz_fdiv_q_2exp(t.v, t.v, 1);
    --s;
  }
  // value = t * 2^-s; its truncation's low 64 bits.
  Mpz whole;
  if (s <= 0) {
    if (-s >= 64) return 0;
    mpz_mul_2exp(whole.v, t.v, static_cast<unsigned long>(-s));
  } else {
    mpz_fdiv_q_2exp(whole.v, t.v, static_cast<unsigned long>(s));
  }
  Mpz low;
  mpz_fdiv_r_2exp(low.v, whole.v, 64);
  uint64_t out = 0;
  mpz_export(&out, nullptr, -1, sizeof out, 0, 0, low.v);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto got = camsweep::parseCount(in);

  if (in == "Inf" || in == "inf" || in == "+Inf" || in == "+inf" || in == "-Inf" || in == "-inf") {
    if (!got || *got != 0) mismatch(in, "an infinity gives 0");
    return 0;
  }
  // The grammar: sign, digits with at most one point (at least one digit), then an optional
  // exponent letter, sign and digits. Nothing else.
  struct Parts {
    std::string sign, whole, fraction, letter, exponent;
  } m;
  size_t i = 0;
  auto take = [&](auto pred) {
    size_t start = i;
    while (i < in.size() && pred(in[i])) ++i;
    return in.substr(start, i - start);
  };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (i < in.size() && (in[i] == '+' || in[i] == '-')) m.sign = in[i++];
  m.whole = take(isDigit);
  bool point = i < in.size() && in[i] == '.';
  if (point) {
    ++i;
    m.fraction = take(isDigit);
  }
  bool ok = !(m.whole.empty() && m.fraction.empty());
  if (ok && i < in.size() && std::string("eEpP").find(in[i]) != std::string::npos) {
    m.letter = in[i++];
    std::string sign;
    if (i < in.size() && (in[i] == '+' || in[i] == '-')) sign = in[i++];
    std::string digits = take(isDigit);
    ok = !digits.empty();
    m.exponent = (sign == "-" ? "-" : "") + digits;
  }
  ok = ok && i == in.size();
  if (!ok) {
    if (got) mismatch(in, "not a number, but read as " + std::to_string(*got));
    return 0;
  }
  if (!got) {
    const std::string& e = got.error().text;
    if (e != "exponent overflow" && e.rfind("parseInt: parsing ", 0) != 0)
      mismatch(in, "refused: " + e);
  }

  const bool neg = m.sign == "-";
  const std::string digits = m.whole + m.fraction;
  const long fraction = static_cast<long>(m.fraction.size());
  const bool binary = m.letter == "p" || m.letter == "P";
  // Exponents beyond 64 bits are the integer parser's to refuse.
  errno = 0;
  const long long exp = m.letter.empty() ? 0 : std::strtoll(m.exponent.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    if (got || got.error().text.rfind("parseInt: parsing ", 0) != 0)
      mismatch(in, "exponent beyond 64 bits accepted");
    return 0;
  }

  Mpz mant;
  mpz_set_str(mant.v, digits.c_str(), 10);
  if (mpz_sgn(mant.v) == 0) {
    if (!got || *got != 0) mismatch(in, "zero is 0");
    return 0;
  }
  // The exponent rule: bits of the mantissa - digits after the point + exponent, in 32 bits.
  __int128 e2 = static_cast<__int128>(mpz_sizeinbase(mant.v, 2)) - fraction + exp;
  if (e2 < INT32_MIN || e2 > INT32_MAX) {
    if (got || got.error().text != "exponent overflow") mismatch(in, "expected exponent overflow");
    return 0;
  }
  if (!got) mismatch(in, "refused: " + got.error().text);

  // log2 of the value, roughly; far outside [-8, 140] the truncation keeps no low bits.
  const double log2v = static_cast<double>(mpz_sizeinbase(mant.v, 2)) +
                       (binary ? static_cast<double>(exp) - 3.3219280948873623 * fraction
                               : 3.3219280948873623 * (static_cast<double>(exp) - fraction));
  if (log2v > 200 || log2v < -20) {
    if (*got != 0)
      mismatch(in, "expected 0 for a value far out of range, got " + std::to_string(*got));
    return 0;
  }
  Mpz num, den;
  mpz_set(num.v, mant.v);
  mpz_set_ui(den.v, 1);
  Mpz p;
  long long tenExp = binary ? -fraction : exp - fraction;
  if (tenExp >= 0) {
    mpz_ui_pow_ui(p.v, 10, static_cast<unsigned long>(tenExp));
    mpz_mul(num.v, num.v, p.v);
  } else {
    mpz_ui_pow_ui(p.v, 10, static_cast<unsigned long>(-tenExp));
    mpz_mul(den.v, den.v, p.v);
  }
  if (binary && exp >= 0) mpz_mul_2exp(num.v, num.v, static_cast<unsigned long>(exp));
  if (binary && exp < 0) mpz_mul_2exp(den.v, den.v, static_cast<unsigned long>(-exp));
  uint64_t magnitude = lowBitsOfRounded(num.v, den.v);
  int64_t want = static_cast<int64_t>(neg ? 0 - magnitude : magnitude);
  if (*got != want) {
    mismatch(in, "got " + std::to_string(*got) + ", want " + std::to_string(want));
  }
  return 0;
}
