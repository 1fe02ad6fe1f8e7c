#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "CoreFoundation/CoreFoundation.h"

namespace {

enum class Kind { SignedInt, Float };
struct TypeInfo {
  Kind kind;
  int bytes;
};

bool typeInfo(CFNumberType type, TypeInfo& info) {
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: info = {Kind::SignedInt, 1}; return true;
    case kCFNumberSInt16Type:
    case kCFNumberShortType: info = {Kind::SignedInt, 2}; return true;
    case kCFNumberSInt32Type:
    case kCFNumberIntType: info = {Kind::SignedInt, 4}; return true;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType: info = {Kind::SignedInt, 8}; return true;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: info = {Kind::Float, 4}; return true;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: info = {Kind::Float, 8}; return true;
  }
  return false;
}

std::int64_t readInt(const void* p, int bytes) {
  switch (bytes) {
    case 1: { std::int8_t v; std::memcpy(&v, p, 1); return v; }
    case 2: { std::int16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { std::int32_t v; std::memcpy(&v, p, 4); return v; }
    default: { std::int64_t v; std::memcpy(&v, p, 8); return v; }
  }
}

// Stores the low `bytes` bytes of v (two's complement), reporting whether v fit.
bool writeInt(void* p, int bytes, std::int64_t v) {
  switch (bytes) {
    case 1: { auto t = static_cast<std::int8_t>(v); std::memcpy(p, &t, 1); return t == v; }
    case 2: { auto t = static_cast<std::int16_t>(v); std::memcpy(p, &t, 2); return t == v; }
    case 4: { auto t = static_cast<std::int32_t>(v); std::memcpy(p, &t, 4); return t == v; }
    default: std::memcpy(p, &v, 8); return true;
  }
}

std::int64_t intMin(int bytes) { return bytes == 8 ? std::numeric_limits<std::int64_t>::min() : -(std::int64_t{1} << (bytes * 8 - 1)); }
std::int64_t intMax(int bytes) { return bytes == 8 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << (bytes * 8 - 1)) - 1; }

// Truncates toward zero and saturates; NaN gives 0. Exact only for an integral value in range.
bool floatToInt(double d, int bytes, std::int64_t& out) {
  if (std::isnan(d)) {
    out = 0;
    return false;
  }
  const double lo = static_cast<double>(intMin(bytes));
  const double hiExclusive = -lo;  // 2^(bits-1), exactly representable
  if (d < lo) {
    out = intMin(bytes);
    return false;
  }
  if (d >= hiExclusive) {
    out = intMax(bytes);
    return false;
  }
  // In range, the conversion truncates toward zero exactly (no call into libm).
  out = static_cast<std::int64_t>(d);
  return static_cast<double>(out) == d;
}

// Compares an integer with a double exactly.
int compareIntFloat(std::int64_t i, double d) {
  if (std::isnan(d)) return -1;  // NaN sorts after every number
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  // In range, the conversion truncates toward zero exactly, and so does its way back.
  const auto ti = static_cast<std::int64_t>(d);
  const auto t = static_cast<double>(ti);
  if (i < ti) return -1;
  if (i > ti) return 1;
  if (d > t) return -1;
  if (d < t) return 1;
  return 0;
}

}  // namespace

CFTypeID CFNumber::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("CFNumber");
  return id;
}

bool CFNumber::isEqual(const CFObject& other) const noexcept {
  if (other.typeID() != typeIDStatic()) return false;
  return CFNumberCompare(this, static_cast<const CFNumber*>(&other), nullptr) == kCFCompareEqualTo;
}

CFHashCode CFNumber::hash() const noexcept {
  if (!m_isFloat) return std::hash<std::int64_t>{}(m_int);
  std::int64_t asInt = 0;
  if (floatToInt(m_float, 8, asInt)) return std::hash<std::int64_t>{}(asInt);
  return std::hash<double>{}(m_float);
}

std::string CFNumber::description() const {
  char text[64];
  std::to_chars_result r{};
  if (m_isFloat) {
    if (std::isnan(m_float)) return "nan";
    if (std::isinf(m_float)) return m_float > 0 ? "inf" : "-inf";
    r = std::to_chars(text, text + sizeof text, m_float);
  } else {
    r = std::to_chars(text, text + sizeof text, m_int);
  }
  return std::string(text, r.ptr);
}

CFTypeID CFNumberGetTypeID() { return CFNumber::typeIDStatic(); }

CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void* valuePtr) {
  TypeInfo info{};
  if (!valuePtr || !typeInfo(theType, info)) return nullptr;
  if (info.kind == Kind::SignedInt) return cfNew<CFNumber>(allocator, theType, readInt(valuePtr, info.bytes));
  double d;
  if (info.bytes == 4) {
    float f;
    std::memcpy(&f, valuePtr, 4);
    d = static_cast<double>(f);
  } else {
    std::memcpy(&d, valuePtr, 8);
  }
  return cfNew<CFNumber>(allocator, theType, d);
}

CFNumberType CFNumberGetType(CFNumberRef number) { return number ? number->type() : kCFNumberSInt32Type; }

Boolean CFNumberIsFloatType(CFNumberRef number) { return number && number->isFloat(); }

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  TypeInfo info{};
  if (!number || !valuePtr || !typeInfo(theType, info)) return false;
  if (info.kind == Kind::SignedInt) {
    if (!number->isFloat()) return writeInt(valuePtr, info.bytes, number->intValue());
    std::int64_t v = 0;
    const bool exact = floatToInt(number->floatValue(), info.bytes, v);
    writeInt(valuePtr, info.bytes, v);
    return exact;
  }
  const double source = number->isFloat() ? number->floatValue() : static_cast<double>(number->intValue());
  bool exact = number->isFloat() || compareIntFloat(number->intValue(), source) == 0;
  if (info.bytes == 4) {
    const auto f = static_cast<float>(source);
    std::memcpy(valuePtr, &f, 4);
    exact = exact && (static_cast<double>(f) == source || (std::isnan(source) && std::isnan(f)));
  } else {
    std::memcpy(valuePtr, &source, 8);
  }
  return exact;
}

CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void*) {
  if (!a || !b) return a ? kCFCompareGreaterThan : (b ? kCFCompareLessThan : kCFCompareEqualTo);
  int c;
  if (!a->isFloat() && !b->isFloat()) {
    c = a->intValue() < b->intValue() ? -1 : (a->intValue() > b->intValue() ? 1 : 0);
  } else if (a->isFloat() && b->isFloat()) {
    const double x = a->floatValue(), y = b->floatValue();
    if (std::isnan(x) || std::isnan(y)) {
      c = std::isnan(x) ? (std::isnan(y) ? 0 : 1) : -1;
    } else {
      c = x < y ? -1 : (x > y ? 1 : 0);
    }
  } else if (!a->isFloat()) {
    c = compareIntFloat(a->intValue(), b->floatValue());
  } else {
    c = -compareIntFloat(b->intValue(), a->floatValue());
  }
  return c < 0 ? kCFCompareLessThan : (c > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo);
}

// ---- booleans ---------------------------------------------------------------

CFTypeID CFBoolean::typeIDStatic() {
  static const CFTypeID id = CFRuntimeRegisterType("CFBoolean");
  return id;
}

namespace {
const CFBoolean gTrue(true);
const CFBoolean gFalse(false);
}  // namespace

const CFBooleanRef kCFBooleanTrue = &gTrue;
const CFBooleanRef kCFBooleanFalse = &gFalse;

CFTypeID CFBooleanGetTypeID() { return CFBoolean::typeIDStatic(); }
Boolean CFBooleanGetValue(CFBooleanRef boolean) { return boolean && boolean->value(); }
