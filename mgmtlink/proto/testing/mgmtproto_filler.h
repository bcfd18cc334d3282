// Fills every field of a message through reflection, repeated fields twice and
// sub-messages down to a depth, with values derived from the field numbers. For
// tests and benchmarks of anything that carries the management schemas.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <string>

namespace mgmtproto_testing {

// Walks a message's descriptor and sets its fields through reflection, so it needs no knowledge of
// the concrete type. The value depends only on the field and the repeat index, which makes two
// fills of one type equal. Sub-messages are filled by recursion, each one level deeper than its
// parent.
inline void Fill(google::protobuf::Message* m, int max_depth = 6, int depth = 0) {
  namespace gp = google::protobuf;
  const gp::Descriptor* d = m->GetDescriptor();
  const gp::Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    const bool rep = f->is_repeated();
    for (int t = 0; t < (rep ? 2 : 1); ++t) {
      // The second element of a repeated field gets the next seed, so field number 5 yields seeds
      // 5 and 6 and swapped elements show.
      const int seed = f->number() + t;
      switch (f->cpp_type()) {
        case gp::FieldDescriptor::CPPTYPE_INT32:
          // Negative values make a plain int32 take the ten-byte varint form.
          rep ? r->AddInt32(m, f, -seed) : r->SetInt32(m, f, -seed);
          break;
        case gp::FieldDescriptor::CPPTYPE_INT64:
          rep ? r->AddInt64(m, f, -int64_t(seed) * 100000000000LL) : r->SetInt64(m, f, -int64_t(seed) * 100000000000LL);
          break;
        case gp::FieldDescriptor::CPPTYPE_UINT32:
          rep ? r->AddUInt32(m, f, uint32_t(seed) * 1000u) : r->SetUInt32(m, f, uint32_t(seed) * 1000u);
          break;
        case gp::FieldDescriptor::CPPTYPE_UINT64:
          rep ? r->AddUInt64(m, f, uint64_t(seed) << 40) : r->SetUInt64(m, f, uint64_t(seed) << 40);
          break;
        case gp::FieldDescriptor::CPPTYPE_DOUBLE:
          rep ? r->AddDouble(m, f, seed + 0.5) : r->SetDouble(m, f, seed + 0.5);
          break;
        case gp::FieldDescriptor::CPPTYPE_FLOAT:
          rep ? r->AddFloat(m, f, seed + 0.25f) : r->SetFloat(m, f, seed + 0.25f);
          break;
        case gp::FieldDescriptor::CPPTYPE_BOOL:
          rep ? r->AddBool(m, f, seed % 2 == 1) : r->SetBool(m, f, seed % 2 == 1);
          break;
        case gp::FieldDescriptor::CPPTYPE_STRING: {
          const std::string v = f->name() + "-" + std::to_string(t);
          rep ? r->AddString(m, f, v) : r->SetString(m, f, v);
          break;
        }
        case gp::FieldDescriptor::CPPTYPE_ENUM: {
          // The seed picks by position, not by number, so the value is a declared one even where
          // the numbers have gaps.
          const gp::EnumValueDescriptor* v = f->enum_type()->value(seed % f->enum_type()->value_count());
          rep ? r->AddEnum(m, f, v) : r->SetEnum(m, f, v);
          break;
        }
        case gp::FieldDescriptor::CPPTYPE_MESSAGE:
          // A message at max_depth still gets its scalars, but its sub-messages stay unset; this
          // ends the recursion for types that contain themselves.
          if (depth < max_depth) Fill(rep ? r->AddMessage(m, f) : r->MutableMessage(m, f), max_depth, depth + 1);
          break;
      }
    }
  }
}

}  // namespace mgmtproto_testing
