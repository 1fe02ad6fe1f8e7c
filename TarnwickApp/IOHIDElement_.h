// Typed readers and writers of a HID element's property store, one function per
// property. They keep no state and borrow the element, which must not be null.
//
// The defaulting getters of calibration and range values: when the property is
// missing (or not an exact 32-bit number) they take a default from the element's
// "Min" or "Max", or else a fixed extreme, store it on the element under the
// property's key and return it; so the first read fixes the value for every later
// one.
//
// Thread: the caller's. A defaulting getter reads and then writes the element with
// nothing in between to keep another caller out; in the agent, whose one run loop
// thread does everything, nothing else can come in between.
#pragma once

#include <cstdint>

#include "IOKit/hid/IOHIDLib.h"

// The extremes that a defaulting getter falls back to when the element has neither
// its property nor the fallback one: with fallback "Max" the largest signed 32-bit
// value, with fallback "Min" one above the smallest.
inline constexpr std::int32_t kIOHIDElement_DefaultMax = 2147483647;
inline constexpr std::int32_t kIOHIDElement_DefaultMin = -2147483647;

// True when the property exists, is a number and converts exactly to a signed
// 32-bit integer, which is then in *place; false otherwise (for an inexact number
// *place then holds the approximation).
bool IOHIDElement_GetLongProperty(IOHIDElementRef element, CFStringRef key, std::int32_t* place);
// Sets the property to a number of `value`; nothing when the number cannot be made.
// Whether the element accepted it is not looked at.
void IOHIDElement_SetLongProperty(IOHIDElementRef element, CFStringRef key, std::int32_t value);

void IOHIDElement_SetCalibrationMin(IOHIDElementRef element, std::int32_t value);             // "CalibrationMin"
void IOHIDElement_SetCalibrationMax(IOHIDElementRef element, std::int32_t value);             // "CalibrationMax"
void IOHIDElement_SetCalibrationSaturationMin(IOHIDElementRef element, std::int32_t value);   // "CalibrationSaturationMin"
void IOHIDElement_SetCalibrationSaturationMax(IOHIDElementRef element, std::int32_t value);   // "CalibrationSaturationMax"
void IOHIDElement_SetCalibrationDeadZoneMin(IOHIDElementRef element, std::int32_t value);     // "CalibrationDeadZoneMin"
void IOHIDElement_SetCalibrationDeadZoneMax(IOHIDElementRef element, std::int32_t value);     // "CalibrationDeadZoneMax"
void IOHIDElement_SetCalibrationGranularity(IOHIDElementRef element, std::int32_t value);     // "CalibrationGranularity"

// Defaulting getters: key, then fallback key, then fixed extreme.
std::int32_t IOHIDElement_GetCalibrationMin(IOHIDElementRef element);            // "CalibrationMin", "Max", 2147483647
std::int32_t IOHIDElement_GetCalibrationMax(IOHIDElementRef element);            // "CalibrationMax", "Min", -2147483647
std::int32_t IOHIDElement_GetCalibrationSaturationMin(IOHIDElementRef element);  // "CalibrationSaturationMin", "Min"
std::int32_t IOHIDElement_GetCalibrationSaturationMax(IOHIDElementRef element);  // "CalibrationSaturationMax", "Min"
std::int32_t IOHIDElement_GetCalibrationDeadZoneMin(IOHIDElementRef element);    // "CalibrationDeadZoneMin", "Min"
std::int32_t IOHIDElement_GetCalibrationDeadZoneMax(IOHIDElementRef element);    // "CalibrationDeadZoneMax", "Min"
std::int32_t IOHIDElement_GetCalibrationGranularity(IOHIDElementRef element);    // "CalibrationGranularity", "Min"
std::int32_t IOHIDElement_GetReportedMin(IOHIDElementRef element);               // "ElementReportedMin", "Max", 2147483647
std::int32_t IOHIDElement_GetReportedMax(IOHIDElementRef element);               // "ElementReportedMax", "Min"

// The element's current value read from its device, scaled by `scaleType`
// (calibrated or physical); 0.0 when the device cannot give it.
double IOHIDElement_GetValue(IOHIDElementRef element, IOHIDValueScaleType scaleType);
