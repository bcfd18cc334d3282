/*
 * Builds the table of known-good packets: each entry pairs a builder for a packet object with the
 * exact bytes expected for it and a check to run on a packet of that kind. Small templates produce
 * the entries for packets with no payload, one result byte or one path, and packets that carry a
 * value are crossed with a shared list of value samples. The expected bytes are spelled out by
 * hand, so they do not depend on the packet classes' own writing code. The bad-input tests take
 * the same entries, then cut or alter the bytes. Checks report through gtest and skip their field
 * tests when the packet has the wrong class.
 */
#include "packet_cases.h"

#include <cstdio>

namespace kvdtest {

// Gives two lowercase hex digits per byte with no separators, for failure messages: the bytes 0A
// FF become "0aff". Empty input gives an empty string.
std::string Hex(const std::string& bytes) {
  std::string out;
  // Room for two digits and the terminating NUL that snprintf adds, with one byte spare.
  char buf[4];
  // The loop variable has to be unsigned: where char is signed, byte FF would reach %02x as -1 and
  // be formatted as ffffffff, which the buffer would cut to "fff".
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

namespace {

// Casts to the expected packet class and records a failure if the object is of another class. The
// failure is non-fatal, because gtest's ASSERT macros cannot be used in a function that returns a
// value; callers therefore get null and must test it before reading fields.
template <typename T>
T* As(Packet* p) {
  T* t = dynamic_cast<T*>(p);
  EXPECT_NE(t, nullptr) << "packet has the wrong class";
  return t;
}

// Cases for packets that carry nothing after the type byte.
template <typename T>
PacketCase Empty(const std::string& name, int code) {
  // The whole packet is the one type byte, so the check has no field to compare and the class test
  // inside As is the entire verification.
  return {name, [](PacketSecurityContext*) -> Packet* { return new T(); }, Wire().u8(code),
          [](Packet* p) { As<T>(p); }};
}

// Cases for answers that carry one result byte after the type byte. The same number goes to the
// constructor, the wire and the check, so it must fit in 0 to 255.
template <typename T>
PacketCase Result(const std::string& name, int code, int result) {
  // The lambdas capture the result by value because they are stored in the returned case and run
  // after this function has ended.
  return {name, [result](PacketSecurityContext*) -> Packet* { return new T(result); }, Wire().u8(code).u8(result),
          [result](Packet* p) {
            if (T* t = As<T>(p)) { EXPECT_EQ(t->GetResult(), result); }
          }};
}

// Cases for requests whose only payload is a path. The path is written with bytes, not text: the
// two encodings differ, as text needs a closing NUL inside its length, and swapping them here
// would change the expected packet.
template <typename T>
PacketCase Path(const std::string& name, int code, const std::string& path) {
  // The path is copied into both lambdas; a captured reference could point to a temporary string
  // that is gone by the time the case runs.
  return {name, [path](PacketSecurityContext*) -> Packet* { return new T(path); }, Wire().u8(code).bytes(path),
          [path](Packet* p) {
            if (T* t = As<T>(p)) { EXPECT_EQ(t->GetPath(), path); }
          }};
}

// One value section of each type, as set and as expected on the wire.
struct ValueCase {
  // More than a label: CheckValue and the change notification loop compare it with literal names,
  // so renaming a sample can change which checks or cases apply to it.
  std::string name;
  // Applied to a packet that is already constructed, so one sample can serve every packet class
  // derived from ValuePacket.
  std::function<void(ValuePacket&)> set;
  // Attributes are left out because they belong to the enclosing packet; each case writes them
  // just before appending this string.
  std::string wire;  // value type and value bytes
  std::function<void(const ValuePacket&)> check;
};

// Thirteen samples: one for each value type code from 0 to 10, a second one for Boolean so that
// both bytes occur, and one with no value. Adding a sample here also adds a GetValueResponse and a
// SetValueRequest case.
std::vector<ValueCase> ValueCases() {
  // Negative integers go out as two's complement, so -2 is FFFFFFFE. Floating-point samples are
  // exactly representable and can be compared with plain equality: 1.5f is 3FC00000 and -2.5 is
  // C004000000000000. The binary sample passes its length of 4 explicitly, since a string built
  // from the bare literal would stop at its leading zero byte. The password is expected on the
  // wire as the test context's cipher output, yet reads back as plain text.
  return {
      {"Int32", [](ValuePacket& v) { v.SetInt32(-2); }, Wire().u8(0).u32(0xFFFFFFFE),
       [](const ValuePacket& v) { EXPECT_EQ(v.GetInt32(), -2); }},
      {"Int64", [](ValuePacket& v) { v.SetInt64(-3); }, Wire().u8(1).u64(0xFFFFFFFFFFFFFFFDull),
       [](const ValuePacket& v) { EXPECT_EQ(v.GetInt64(), -3); }},
      {"UInt32", [](ValuePacket& v) { v.SetUInt32(0x01020304); }, Wire().u8(2).u32(0x01020304),
       [](const ValuePacket& v) { EXPECT_EQ(v.GetUInt32(), 0x01020304u); }},
      {"UInt64", [](ValuePacket& v) { v.SetUInt64(0x0102030405060708ull); }, Wire().u8(3).u64(0x0102030405060708ull),
       [](const ValuePacket& v) { EXPECT_EQ(v.GetUInt64(), 0x0102030405060708ull); }},
      {"Float", [](ValuePacket& v) { v.SetFloat(1.5f); }, Wire().u8(4).u32(0x3FC00000),
       [](const ValuePacket& v) { EXPECT_EQ(v.GetFloat(), 1.5f); }},
      {"Double", [](ValuePacket& v) { v.SetDouble(-2.5); }, Wire().u8(5).u64(0xC004000000000000ull),
       [](const ValuePacket& v) { EXPECT_EQ(v.GetDouble(), -2.5); }},
      {"String", [](ValuePacket& v) { v.SetString("h\xC3\xA9llo"); }, Wire().u8(6).text("h\xC3\xA9llo"),
       [](const ValuePacket& v) { EXPECT_EQ(v.GetString(), "h\xC3\xA9llo"); }},
      {"BooleanTrue", [](ValuePacket& v) { v.SetBoolean(true); }, Wire().u8(7).u8(1),
       [](const ValuePacket& v) { EXPECT_TRUE(v.GetBoolean()); }},
      {"BooleanFalse", [](ValuePacket& v) { v.SetBoolean(false); }, Wire().u8(7).u8(0),
       [](const ValuePacket& v) { EXPECT_FALSE(v.GetBoolean()); }},
      {"Time", [](ValuePacket& v) { v.SetTime(1767052800ull); }, Wire().u8(8).u64(1767052800ull),
       [](const ValuePacket& v) { EXPECT_EQ(v.GetTime(), 1767052800ull); }},
      {"Binary", [](ValuePacket& v) { v.SetBinary(std::string("\x00\x01\x00\xFF", 4)); },
       Wire().u8(9).bytes(std::string("\x00\x01\x00\xFF", 4)),
       [](const ValuePacket& v) { EXPECT_EQ(v.GetBinary(), std::string("\x00\x01\x00\xFF", 4)); }},
      {"Password", [](ValuePacket& v) { v.SetPassword("s3cret"); },
       Wire().u8(10).bytes(TestSecurityContext::Cipher("s3cret")),
       [](const ValuePacket& v) { EXPECT_EQ(v.GetPassword(), "s3cret"); }},
      {"NoValue", [](ValuePacket&) {}, Wire().u8(VT_NONE), [](const ValuePacket& v) { EXPECT_FALSE(v.HasValue()); }},
  };
}

// Shared check for the value part of a packet: attributes first, then presence, then the sample's
// own comparison.
void CheckValue(const ValueCase& vc, const ValuePacket* v, uint32_t attributes) {
  if (!v) return;
  EXPECT_EQ(v->GetAttributes(), attributes);
  // The empty sample is exempt because its own check expects the opposite, that HasValue is false.
  // Every other sample must report a value before its getter is called.
  if (vc.name != "NoValue") {
    EXPECT_TRUE(v->HasValue());
  }
  vc.check(*v);
}

}  // namespace

// Covers each type code from 0 to 51 at least once. The other tests put demands on an entry: no
// shorter prefix of its bytes may itself be a complete packet, or the truncation test fails, and
// it has to stay small, because the corruption test expects no single allocation of 4096 bytes or
// more while reading. That test also parses every packet five times per byte, so long entries slow
// it down.
std::vector<PacketCase> AllPacketCases() {
  std::vector<PacketCase> c;

  // ---- registration ----
  c.push_back({"InitRequest",
               [](PacketSecurityContext*) -> Packet* {
                 // The numeric arguments all differ, so two fields swapped in writing or reading
                 // would show up. The build number 0x00010203 also has four different bytes, which
                 // exposes a wrong byte order.
                 return new InitRequestPacket(4242, 1, 2, 3, 0x00010203, "C:/App/bin/app.exe", "app.exe",
                                              "C:/App/bin/", "C:/Work/");
               },
               Wire()
                   .u8(0)
                   .u32(4242)
                   .u8(1)
                   .u8(2)
                   .u8(3)
                   .u32(0x00010203)
                   .text("C:/App/bin/app.exe")
                   .text("app.exe")
                   .text("C:/App/bin/")
                   .text("C:/Work/"),
               [](Packet* p) {
                 if (auto* t = As<InitRequestPacket>(p)) {
                   EXPECT_EQ(t->GetProcessId(), 4242u);
                   EXPECT_EQ(t->GetVersionMajor(), 1);
                   EXPECT_EQ(t->GetVersionMinor(), 2);
                   EXPECT_EQ(t->GetVersionRevision(), 3);
                   EXPECT_EQ(t->GetVersionBuild(), 0x00010203u);
                   EXPECT_EQ(t->GetPath(), "C:/App/bin/app.exe");
                   EXPECT_EQ(t->GetModule(), "app.exe");
                   EXPECT_EQ(t->GetHomeDirectory(), "C:/App/bin/");
                   EXPECT_EQ(t->GetWorkingDirectory(), "C:/Work/");
                 }
               }});
  c.push_back({"InitResponse",
               [](PacketSecurityContext*) -> Packet* { return new InitResponsePacket(true, "ScanSrv_1.0"); },
               Wire().u8(1).u8(1).text("ScanSrv_1.0"),
               [](Packet* p) {
                 if (auto* t = As<InitResponsePacket>(p)) {
                   EXPECT_TRUE(t->GetAccepted());
                   // The accepted flag and the result are the same wire byte. Here 1 means
                   // success, unlike the answers that use RESULT_OK, which is 0.
                   EXPECT_EQ(t->GetResult(), 1);
                   EXPECT_EQ(t->GetInstanceName(), "ScanSrv_1.0");
                 }
               }});
  // A refusal has the same layout as an acceptance: the instance name field is still present after
  // the flag.
  c.push_back({"InitResponseRefused",
               [](PacketSecurityContext*) -> Packet* { return new InitResponsePacket(false, ""); },
               Wire().u8(1).u8(0).text(""),
               [](Packet* p) {
                 if (auto* t = As<InitResponsePacket>(p)) { EXPECT_FALSE(t->GetAccepted()); }
               }});

  // ---- keep-alive and leaving ----
  c.push_back(Empty<KeepAliveRequestPacket>("KeepAliveRequest", 2));
  // This byte is a Boolean verdict and not a result code, so 0 means not alive rather than
  // success.
  c.push_back({"KeepAliveResponse", [](PacketSecurityContext*) -> Packet* { return new KeepAliveResponsePacket(false); },
               Wire().u8(3).u8(0),
               [](Packet* p) {
                 if (auto* t = As<KeepAliveResponsePacket>(p)) { EXPECT_FALSE(t->GetAlive()); }
               }});
  c.push_back({"KeepAliveSubscribeRequest",
               [](PacketSecurityContext*) -> Packet* { return new KeepAliveSubscribeRequestPacket(0x0102); },
               Wire().u8(4).u8(0x01).u8(0x02),
               [](Packet* p) {
                 // The period takes two bytes, high byte first: 0x0102, or 258, is sent as 01 02.
                 // Read in the other order it would come back as 513.
                 if (auto* t = As<KeepAliveSubscribeRequestPacket>(p)) { EXPECT_EQ(t->GetPeriod(), 0x0102); }
               }});
  c.push_back(Result<KeepAliveSubscribeResponsePacket>("KeepAliveSubscribeResponse", 5, 0));
  c.push_back(Empty<DoneRequestPacket>("DoneRequest", 6));
  c.push_back(Empty<DoneResponsePacket>("DoneResponse", 7));
  c.push_back(Empty<KeepAliveUnsubscribeRequestPacket>("KeepAliveUnsubscribeRequest", 8));
  c.push_back(Result<KeepAliveUnsubscribeResponsePacket>("KeepAliveUnsubscribeResponse", 9, 0));

  // ---- values ----
  c.push_back(Path<GetValueRequestPacket>("GetValueRequest", 10, "/App_1.0/Settings/LogLevel"));
  // Both lambda sets below copy the sample. The loop variable refers into a temporary vector that
  // is destroyed when the loop ends, long before the cases run.
  for (const ValueCase& vc : ValueCases()) {
    const uint32_t attrs = 0x80000003;  // bits no attribute names are carried too
    c.push_back({"GetValueResponse_" + vc.name,
                 [vc, attrs](PacketSecurityContext* ctx) -> Packet* {
                   // The result and the attributes come from the constructor and the value is
                   // added afterwards. For the NoValue sample nothing is added, and the packet is
                   // expected to end with the VT_NONE byte.
                   auto* p = new GetValueResponsePacket(ctx, RESULT_OK, attrs);
                   vc.set(*p);
                   return p;
                 },
                 Wire().u8(11).u8(0).u32(attrs).raw(vc.wire),
                 [vc, attrs](Packet* p) {
                   if (auto* t = As<GetValueResponsePacket>(p)) {
                     EXPECT_EQ(t->GetResult(), 0);
                     CheckValue(vc, t, attrs);
                   }
                 }});
    c.push_back({"SetValueRequest_" + vc.name,
                 [vc](PacketSecurityContext* ctx) -> Packet* {
                   // The request has no result byte: its path comes first, then the attributes,
                   // where ATTR_STATISTICS is expected as 2, then the same value section as in the
                   // response.
                   auto* p = new SetValueRequestPacket(ctx, "/App_1.0/Counters/Hits", ATTR_STATISTICS);
                   vc.set(*p);
                   return p;
                 },
                 Wire().u8(14).bytes("/App_1.0/Counters/Hits").u32(2).raw(vc.wire),
                 [vc](Packet* p) {
                   if (auto* t = As<SetValueRequestPacket>(p)) {
                     EXPECT_EQ(t->GetPath(), "/App_1.0/Counters/Hits");
                     CheckValue(vc, t, ATTR_STATISTICS);
                   }
                 }});
  }
  // A failed answer keeps its full layout here, with zero attributes and a VT_NONE byte after the
  // result. The list answers behave differently and stop after a failed result.
  c.push_back({"GetValueResponseNotFound",
               [](PacketSecurityContext* ctx) -> Packet* { return new GetValueResponsePacket(ctx, RESULT_NOT_FOUND); },
               Wire().u8(11).u8(2).u32(0).u8(VT_NONE),
               [](Packet* p) {
                 if (auto* t = As<GetValueResponsePacket>(p)) {
                   EXPECT_EQ(t->GetResult(), 2);
                   EXPECT_FALSE(t->HasValue());
                 }
               }});
  c.push_back(Path<GetGroupsListRequestPacket>("GetGroupsListRequest", 12, "/"));
  c.push_back({"GetGroupsListResponse",
               [](PacketSecurityContext*) -> Packet* {
                 auto* p = new GetGroupsListResponsePacket(RESULT_OK);
                 p->AddName("Settings");
                 // An empty name in the middle has to be counted and keep its place; dropping it
                 // would give a count of 2 and shift the name after it.
                 p->AddName("");
                 p->AddName("Application Status");
                 return p;
               },
               Wire().u8(13).u8(0).u32(3).bytes("Settings").bytes("").bytes("Application Status"),
               [](Packet* p) {
                 if (auto* t = As<GetGroupsListResponsePacket>(p)) {
                   std::vector<std::string> names;
                   t->GetNames(names);
                   EXPECT_EQ(names, (std::vector<std::string>{"Settings", "", "Application Status"}));
                 }
               }});
  // On failure not even the count is written, so the packet is two bytes long. Reading it must
  // leave the count at 0 instead of looking for a list that is absent.
  c.push_back({"GetGroupsListResponseFailed",
               [](PacketSecurityContext*) -> Packet* {
                 auto* p = new GetGroupsListResponsePacket(RESULT_NOT_FOUND);
                 p->AddName("ignored");  // a failed answer carries no names
                 return p;
               },
               Wire().u8(13).u8(2),
               [](Packet* p) {
                 if (auto* t = As<GetGroupsListResponsePacket>(p)) {
                   EXPECT_EQ(t->GetResult(), 2);
                   EXPECT_EQ(t->GetCount(), 0u);
                 }
               }});
  c.push_back(Result<SetValueResponsePacket>("SetValueResponse", 15, RESULT_ACCESS_DENIED));
  c.push_back(Path<NotificationsSubscribeRequestPacket>("NotificationsSubscribeRequest", 16, "/App_1.0/"));
  c.push_back(Result<NotificationsSubscribeResponsePacket>("NotificationsSubscribeResponse", 17, 0));
  c.push_back(Path<NotificationsUnsubscribeRequestPacket>("NotificationsUnsubscribeRequest", 18, "/App_1.0/"));
  c.push_back(Result<NotificationsUnsubscribeResponsePacket>("NotificationsUnsubscribeResponse", 19, 2));

  // ---- change notifications ----
  for (const ValueCase& vc : ValueCases()) {
    // Selects samples by name: a fixed-size value, the enciphered password and a text. A renamed
    // sample would drop out of this loop without any test failing.
    if (vc.name != "Int32" && vc.name != "Password" && vc.name != "String") continue;
    c.push_back({"OnChangingNotificationRequest_" + vc.name,
                 [vc](PacketSecurityContext* ctx) -> Packet* {
                   // The two paths are encoded differently: the changed path as bytes, the
                   // subscribed path as text. Between them come the event code, expected as 1, and
                   // the entity type, expected as 2.
                   auto* p = new OnChangingNotificationRequestPacket(ctx, "/App_1.0/Settings/Mode", EVENT_CHANGED,
                                                                     ENTITY_VARIABLE, "/App_1.0/");
                   // Attributes have a setter here because this constructor does not take them.
                   // ATTR_HIDDEN is expected as 4 on the wire.
                   p->SetAttributes(ATTR_HIDDEN);
                   vc.set(*p);
                   return p;
                 },
                 Wire().u8(20).bytes("/App_1.0/Settings/Mode").u8(1).u8(2).text("/App_1.0/").u32(4).raw(vc.wire),
                 [vc](Packet* p) {
                   if (auto* t = As<OnChangingNotificationRequestPacket>(p)) {
                     EXPECT_EQ(t->GetChangedPath(), "/App_1.0/Settings/Mode");
                     EXPECT_EQ(t->GetEventCode(), EVENT_CHANGED);
                     EXPECT_EQ(t->GetEntityType(), ENTITY_VARIABLE);
                     EXPECT_EQ(t->GetSubscribedPath(), "/App_1.0/");
                     CheckValue(vc, t, ATTR_HIDDEN);
                   }
                 }});
  }
  c.push_back({"OnChangingNotificationResponse",
               [](PacketSecurityContext*) -> Packet* { return new OnChangingNotificationResponsePacket(false); },
               Wire().u8(21).u8(0),
               [](Packet* p) {
                 if (auto* t = As<OnChangingNotificationResponsePacket>(p)) { EXPECT_FALSE(t->GetAccept()); }
               }});
  // A created variable carries its value. No attributes are set, so the field is expected as 0,
  // and EVENT_CREATED is itself the byte 0.
  c.push_back({"OnChangeNotificationRequestCreated",
               [](PacketSecurityContext* ctx) -> Packet* {
                 auto* p = new OnChangeNotificationRequestPacket(ctx, "/App_1.0/Settings/Count", EVENT_CREATED,
                                                                 ENTITY_VARIABLE, "/App_1.0/Settings/");
                 p->SetUInt64(7);
                 return p;
               },
               Wire()
                   .u8(22)
                   .bytes("/App_1.0/Settings/Count")
                   .u8(0)
                   .u8(2)
                   .text("/App_1.0/Settings/")
                   .u32(0)
                   .u8(3)
                   .u64(7),
               [](Packet* p) {
                 if (auto* t = As<OnChangeNotificationRequestPacket>(p)) {
                   EXPECT_EQ(t->GetEventCode(), EVENT_CREATED);
                   EXPECT_TRUE(t->HasValue());
                   EXPECT_EQ(t->GetUInt64(), 7u);
                 }
               }});
  // The value is left out but the section around it stays: zero attributes and VT_NONE are still
  // written, so the layout matches that of a notification with a value.
  c.push_back({"OnChangeNotificationRequestRemovedGroup",
               [](PacketSecurityContext* ctx) -> Packet* {
                 auto* p = new OnChangeNotificationRequestPacket(ctx, "/App_1.0/Old/", EVENT_REMOVED, ENTITY_GROUP,
                                                                 "/App_1.0/");
                 p->SetInt32(5);  // not carried: a removed group has no value
                 return p;
               },
               Wire().u8(22).bytes("/App_1.0/Old/").u8(2).u8(1).text("/App_1.0/").u32(0).u8(VT_NONE),
               [](Packet* p) {
                 if (auto* t = As<OnChangeNotificationRequestPacket>(p)) {
                   EXPECT_EQ(t->GetEventCode(), EVENT_REMOVED);
                   EXPECT_EQ(t->GetEntityType(), ENTITY_GROUP);
                   EXPECT_FALSE(t->HasValue());
                 }
               }});
  c.push_back(Empty<OnChangeNotificationResponsePacket>("OnChangeNotificationResponse", 23));

  // ---- traces of an application ----
  c.push_back({"SendTraceRequest",
               [](PacketSecurityContext*) -> Packet* {
                 // Level is a single byte and the message is sent as bytes. The separators inside
                 // the message have no meaning to the packet, which must return it unchanged.
                 return new SendTraceRequestPacket(1767052800ull, 3, "12 | main.cpp | 40 | started");
               },
               Wire().u8(24).u64(1767052800ull).u8(3).bytes("12 | main.cpp | 40 | started"),
               [](Packet* p) {
                 if (auto* t = As<SendTraceRequestPacket>(p)) {
                   EXPECT_EQ(t->GetTime(), 1767052800ull);
                   EXPECT_EQ(t->GetLevel(), 3);
                   EXPECT_EQ(t->GetMessage(), "12 | main.cpp | 40 | started");
                 }
               }});
  c.push_back(Result<SendTraceResponsePacket>("SendTraceResponse", 25, 0));

  // ---- management ----
  c.push_back(Empty<GetInstanceInfoListRequestPacket>("GetInstanceInfoListRequest", 26));
  c.push_back({"GetInstanceInfoListResponse",
               [](PacketSecurityContext*) -> Packet* {
                 auto* p = new GetInstanceInfoListResponsePacket(RESULT_OK);
                 // After the two names come major, minor and revision as one byte each, then the
                 // build number as four bytes; 1234 would not fit in one.
                 p->AddInstanceInfo("ScanSrv_1.0", "ScanSrv_1.0", 1, 0, 4, 1234);
                 p->AddInstanceInfo("Console_2.1", "Console_2.1", 2, 1, 0, 7);
                 return p;
               },
               Wire()
                   .u8(27)
                   .u8(0)
                   .u32(2)
                   .text("ScanSrv_1.0")
                   .text("ScanSrv_1.0")
                   .u8(1)
                   .u8(0)
                   .u8(4)
                   .u32(1234)
                   .text("Console_2.1")
                   .text("Console_2.1")
                   .u8(2)
                   .u8(1)
                   .u8(0)
                   .u32(7),
               [](Packet* p) {
                 if (auto* t = As<GetInstanceInfoListResponsePacket>(p)) {
                   std::vector<InstanceInfo> infos;
                   t->GetInstanceInfos(infos);
                   // This must be fatal: it leaves the lambda at once, so the lines below never
                   // index a vector that is too short.
                   ASSERT_EQ(infos.size(), 2u);
                   // Checking the second record also tests the first, since it starts at the right
                   // place only if every field of the first was read with its exact length.
                   EXPECT_EQ(infos[1].GetInstanceName(), "Console_2.1");
                   EXPECT_EQ(infos[1].GetApplicationName(), "Console_2.1");
                   EXPECT_EQ(infos[1].GetVersionMajor(), 2);
                   EXPECT_EQ(infos[1].GetVersionMinor(), 1);
                   EXPECT_EQ(infos[1].GetVersionRevision(), 0);
                   EXPECT_EQ(infos[1].GetVersionBuild(), 7u);
                 }
               }});
  // A successful answer with no instances still writes its count of 0, in contrast to a failed
  // list answer.
  c.push_back({"GetInstanceInfoListResponseEmpty",
               [](PacketSecurityContext*) -> Packet* { return new GetInstanceInfoListResponsePacket(RESULT_OK); },
               Wire().u8(27).u8(0).u32(0),
               [](Packet* p) {
                 if (auto* t = As<GetInstanceInfoListResponsePacket>(p)) { EXPECT_EQ(t->GetCount(), 0u); }
               }});
  c.push_back(Path<CreateGroupRequestPacket>("CreateGroupRequest", 28, "/App_1.0/New/"));
  c.push_back(Result<CreateGroupResponsePacket>("CreateGroupResponse", 29, RESULT_ALREADY_EXISTS));
  c.push_back(Path<RemoveGroupRequestPacket>("RemoveGroupRequest", 30, "/App_1.0/New/"));
  c.push_back(Result<RemoveGroupResponsePacket>("RemoveGroupResponse", 31, 0));
  c.push_back(Path<GetVariablesListRequestPacket>("GetVariablesListRequest", 32, "/App_1.0/Settings/"));
  c.push_back({"GetVariablesListResponse",
               [](PacketSecurityContext*) -> Packet* {
                 auto* p = new GetVariablesListResponsePacket(RESULT_OK);
                 p->AddName("LogLevel");
                 return p;
               },
               Wire().u8(33).u8(0).u32(1).bytes("LogLevel"),
               [](Packet* p) {
                 if (auto* t = As<GetVariablesListResponsePacket>(p)) {
                   std::vector<std::string> names;
                   t->GetNames(names);
                   EXPECT_EQ(names, std::vector<std::string>{"LogLevel"});
                 }
               }});
  c.push_back({"SetAttributesRequest",
               [](PacketSecurityContext*) -> Packet* {
                 // The combined flags are expected as 17, or hex 11, so the field must carry
                 // several bits at once in its four bytes.
                 return new SetAttributesRequestPacket("/App_1.0/Settings/LogLevel", ATTR_READONLY | ATTR_SHARED);
               },
               Wire().u8(34).bytes("/App_1.0/Settings/LogLevel").u32(17),
               [](Packet* p) {
                 if (auto* t = As<SetAttributesRequestPacket>(p)) {
                   EXPECT_EQ(t->GetPath(), "/App_1.0/Settings/LogLevel");
                   EXPECT_EQ(t->GetAttributes(), 17u);
                 }
               }});
  c.push_back(Result<SetAttributesResponsePacket>("SetAttributesResponse", 35, 0));
  c.push_back(Path<ResetStatisticsVariableRequestPacket>("ResetStatisticsVariableRequest", 36, "/App_1.0/Hits"));
  c.push_back(Result<ResetStatisticsVariableResponsePacket>("ResetStatisticsVariableResponse", 37, 0));
  c.push_back(Path<RemoveVariableRequestPacket>("RemoveVariableRequest", 38, "/App_1.0/Hits"));
  c.push_back(Result<RemoveVariableResponsePacket>("RemoveVariableResponse", 39, RESULT_NOT_FOUND));
  c.push_back(Empty<SetTraceNotifyRequestPacket>("SetTraceNotifyRequest", 40));
  c.push_back(Result<SetTraceNotifyResponsePacket>("SetTraceNotifyResponse", 41, 0));
  c.push_back(Empty<RemoveTraceNotifyRequestPacket>("RemoveTraceNotifyRequest", 42));
  c.push_back(Result<RemoveTraceNotifyResponsePacket>("RemoveTraceNotifyResponse", 43, 0));

  // ---- trace records ----
  c.push_back({"OnTraceNotificationRequest",
               [](PacketSecurityContext*) -> Packet* {
                 auto* p = new OnTraceNotificationRequestPacket();
                 p->AddTrace(100, 1, "ScanSrv_1.0", "first");
                 // The length 8 is needed because the message has a NUL in the middle; without it
                 // the string would end after "with". It shows that messages are carried by length
                 // and not cut at a NUL. The list itself has no result byte, so the count directly
                 // follows the type code.
                 p->AddTrace(101, 2, "Console_2.1", std::string("with\0nul", 8));
                 return p;
               },
               Wire()
                   .u8(44)
                   .u32(2)
                   .u64(100)
                   .u8(1)
                   .bytes("ScanSrv_1.0")
                   .bytes("first")
                   .u64(101)
                   .u8(2)
                   .bytes("Console_2.1")
                   .bytes(std::string("with\0nul", 8)),
               [](Packet* p) {
                 if (auto* t = As<OnTraceNotificationRequestPacket>(p)) {
                   std::vector<TraceContainer> traces;
                   t->GetTraces(traces);
                   ASSERT_EQ(traces.size(), 2u);
                   EXPECT_EQ(traces[0].GetTime(), 100u);
                   EXPECT_EQ(traces[0].GetLevel(), 1);
                   EXPECT_EQ(traces[0].GetInstanceName(), "ScanSrv_1.0");
                   EXPECT_EQ(traces[0].GetMessage(), "first");
                   EXPECT_EQ(traces[1].GetMessage(), std::string("with\0nul", 8));
                 }
               }});
  c.push_back(Empty<OnTraceNotificationResponsePacket>("OnTraceNotificationResponse", 45));
  c.push_back({"GetTraceRequest",
               [](PacketSecurityContext*) -> Packet* {
                 // The wire order is start time, end time, levels, instance names, included texts,
                 // excluded texts. The level count is one byte, while the three lists have
                 // four-byte counts.
                 auto* p = new GetTraceRequestPacket(1000, 2000);
                 p->AddLevel(3);
                 p->AddLevel(0);
                 // Level 3 is added twice on purpose. Levels behave as a sorted set, so adding 3,
                 // 0, 3 is expected as a count of 2 followed by 0 and 3.
                 p->AddLevel(3);
                 p->AddInstanceName("ScanSrv_1.0");
                 p->AddIncludedText("error");
                 // Unlike levels, repeated texts are kept: both copies are counted, written and
                 // read back in order.
                 p->AddIncludedText("error");
                 // Quotes and dashes are ordinary bytes to the packet and must come back unescaped
                 // and unchanged.
                 p->AddExcludedText("' OR 1=1 --");
                 return p;
               },
               Wire()
                   .u8(46)
                   .u64(1000)
                   .u64(2000)
                   .u8(2)
                   .u8(0)
                   .u8(3)
                   .u32(1)
                   .bytes("ScanSrv_1.0")
                   .u32(2)
                   .bytes("error")
                   .bytes("error")
                   .u32(1)
                   .bytes("' OR 1=1 --"),
               [](Packet* p) {
                 if (auto* t = As<GetTraceRequestPacket>(p)) {
                   EXPECT_EQ(t->GetTimeFrom(), 1000u);
                   EXPECT_EQ(t->GetTimeTo(), 2000u);
                   std::vector<int> levels;
                   t->GetLevels(levels);
                   EXPECT_EQ(levels, (std::vector<int>{0, 3}));
                   std::vector<std::string> names, inc, exc;
                   t->GetInstanceNames(names);
                   t->GetIncludedTexts(inc);
                   t->GetExcludedTexts(exc);
                   EXPECT_EQ(names, std::vector<std::string>{"ScanSrv_1.0"});
                   EXPECT_EQ(inc, (std::vector<std::string>{"error", "error"}));
                   EXPECT_EQ(exc, std::vector<std::string>{"' OR 1=1 --"});
                 }
               }});
  // A request with no filters still writes every field: 1 type byte, 16 for the times, 1 for the
  // level count and 12 for the three list counts, 30 bytes in all.
  c.push_back({"GetTraceRequestEverything",
               [](PacketSecurityContext*) -> Packet* { return new GetTraceRequestPacket(); },
               Wire().u8(46).u64(0).u64(0).u8(0).u32(0).u32(0).u32(0),
               [](Packet* p) {
                 if (auto* t = As<GetTraceRequestPacket>(p)) {
                   EXPECT_EQ(t->GetTimeFrom(), 0u);
                   EXPECT_TRUE(t->GetLevelSet().empty());
                 }
               }});
  // The last flag follows the records, so the reader reaches it only after consuming exactly as
  // many records as the count announces.
  c.push_back({"GetTraceResponse",
               [](PacketSecurityContext*) -> Packet* {
                 auto* p = new GetTraceResponsePacket(false);
                 p->AddTrace(5, 0, "A_1.0", "m");
                 return p;
               },
               Wire().u8(47).u32(1).u64(5).u8(0).bytes("A_1.0").bytes("m").u8(0),
               [](Packet* p) {
                 if (auto* t = As<GetTraceResponsePacket>(p)) {
                   EXPECT_FALSE(t->GetLast());
                   EXPECT_EQ(t->GetCount(), 1u);
                 }
               }});
  // The closing answer may hold no records at all; its flag then directly follows a count of 0.
  c.push_back({"GetTraceResponseLastEmpty",
               [](PacketSecurityContext*) -> Packet* { return new GetTraceResponsePacket(true); },
               Wire().u8(47).u32(0).u8(1),
               [](Packet* p) {
                 if (auto* t = As<GetTraceResponsePacket>(p)) {
                   EXPECT_TRUE(t->GetLast());
                   EXPECT_EQ(t->GetCount(), 0u);
                 }
               }});

  // ---- server time ----
  c.push_back(Empty<GetServerTimeRequestPacket>("GetServerTimeRequest", 48));
  c.push_back({"GetServerTimeResponseEast",
               [](PacketSecurityContext*) -> Packet* { return new GetServerTimeResponsePacket(1767052800ull, 3); },
               Wire().u8(49).u64(1767052800ull).u32(3),
               [](Packet* p) {
                 if (auto* t = As<GetServerTimeResponsePacket>(p)) {
                   EXPECT_EQ(t->GetTime(), 1767052800ull);
                   EXPECT_EQ(t->GetOffset(), 3);
                 }
               }});
  // A negative offset goes out as two's complement, so -5 is FFFFFFFB. The four bytes are written
  // singly, which fixes the high-byte-first order without relying on the u32 helper. Read as
  // unsigned, the offset would be 4294967291.
  c.push_back({"GetServerTimeResponseWest",
               [](PacketSecurityContext*) -> Packet* { return new GetServerTimeResponsePacket(1, -5); },
               Wire().u8(49).u64(1).u8(0xFF).u8(0xFF).u8(0xFF).u8(0xFB),
               [](Packet* p) {
                 if (auto* t = As<GetServerTimeResponsePacket>(p)) { EXPECT_EQ(t->GetOffset(), -5); }
               }});
  c.push_back(Path<SharedRemoveGroupRequestPacket>("SharedRemoveGroupRequest", 50, "/Shared/"));
  // Code 51 is the highest with a case, and the bad-input tests expect every code from 52 up to be
  // refused. A new packet type needs an entry here and a higher starting code in that test.
  c.push_back(Result<SharedRemoveGroupResponsePacket>("SharedRemoveGroupResponse", 51, 0));
  return c;
}

}  // namespace kvdtest
