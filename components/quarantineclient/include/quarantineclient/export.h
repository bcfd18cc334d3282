#pragma once

// The classes and functions that libquarclient.so exports.
#define QUARCLIENT_API __attribute__((visibility("default")))
