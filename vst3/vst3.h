// VST3 binary interface as a host meets it: the COM-style interfaces (structs
// of pure virtual functions in their published method order, used through
// their vtables), their interface ids, the records host and plug-in exchange,
// and the module's entry points. Written from the interface's published
// documentation. Only what a host of audio effects needs; a plug-in's further
// interfaces are asked for by id and refused.
//
// Linux x86_64: the Itanium C++ ABI (a struct's virtual functions fill its
// vtable in declaration order, after those of the one interface it extends),
// the platform's default calling convention and natural alignment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vst3 {

// Plain char is signed on x86_64 Linux, so an id byte of 0xE8 reads as -24; same_uid converts each
// byte before it compares.
typedef char int8;  // as the interface has it: TUIDs and FIDStrings are both char
typedef std::uint8_t uint8;
typedef std::int16_t int16;
typedef std::uint16_t uint16;
typedef std::int32_t int32;
typedef std::uint32_t uint32;
typedef std::int64_t int64;
typedef std::uint64_t uint64;
typedef char char8;
typedef char16_t char16;
typedef char16 TChar;
typedef uint8 TBool;
typedef int32 tresult;
typedef const char8* FIDString;
// Holds 128 UTF-16 units, the ending zero among them, which makes 256 bytes. As a function
// parameter it decays to a plain pointer, so the compiler does not check that the caller's buffer
// is that long.
typedef TChar String128[128];

// Results. Off Windows the values are plain small numbers (on Windows they
// are COM's HRESULTs); true and ok are the same 0.
constexpr tresult kNoInterface = -1;
// Success is zero, so a result used directly as a condition reads the wrong way round; compare
// with the constant instead.
constexpr tresult kResultOk = 0;
constexpr tresult kResultTrue = kResultOk;
// A plain "no" to a question or request, as opposed to the error codes after it.
constexpr tresult kResultFalse = 1;
constexpr tresult kInvalidArgument = 2;
constexpr tresult kNotImplemented = 3;
constexpr tresult kInternalError = 4;
constexpr tresult kNotInitialized = 5;
constexpr tresult kOutOfMemory = 6;

// A class or interface id: 16 bytes. Off Windows the four 32-bit words of its
// written form are stored most significant byte first, one after the other.
typedef int8 TUID[16];

// Wraps the array in a struct because a function cannot return a bare array, which make_uid has to
// do at compile time.
struct Uid {
    std::uint8_t bytes[16];
};

// The conversion keeps the low eight bits of the shifted word: for 0x22888DDB and a shift of 16
// the word becomes 0x2288 and the result is 0x88.
constexpr std::uint8_t byte_of(uint32 word, int shift) { return static_cast<std::uint8_t>(word >> shift); }

// Shifts rather than memory copies fix the order, whatever the machine's own byte order: a first
// word of 0x22888DDB is stored as 22 88 8D DB.
constexpr Uid make_uid(uint32 l1, uint32 l2, uint32 l3, uint32 l4) {
    return Uid{{byte_of(l1, 24), byte_of(l1, 16), byte_of(l1, 8), byte_of(l1, 0),  //
                byte_of(l2, 24), byte_of(l2, 16), byte_of(l2, 8), byte_of(l2, 0),  //
                byte_of(l3, 24), byte_of(l3, 16), byte_of(l3, 8), byte_of(l3, 0),  //
                byte_of(l4, 24), byte_of(l4, 16), byte_of(l4, 8), byte_of(l4, 0)}};
}

// Interface ids.
constexpr Uid kFUnknownIid = make_uid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
// An id is matched on all 16 bytes when the program runs. A wrong digit still compiles and shows
// up only as a plug-in that refuses the interface.
constexpr Uid kIPluginBaseIid = make_uid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
constexpr Uid kIPluginFactoryIid = make_uid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
constexpr Uid kIPluginFactory2Iid = make_uid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
constexpr Uid kIPluginFactory3Iid = make_uid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
constexpr Uid kIComponentIid = make_uid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
constexpr Uid kIAudioProcessorIid = make_uid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
constexpr Uid kIEditControllerIid = make_uid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
constexpr Uid kIConnectionPointIid = make_uid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
constexpr Uid kIMessageIid = make_uid(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);
constexpr Uid kIAttributeListIid = make_uid(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4);
constexpr Uid kIHostApplicationIid = make_uid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
constexpr Uid kIComponentHandlerIid = make_uid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
constexpr Uid kIBStreamIid = make_uid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
constexpr Uid kIParameterChangesIid = make_uid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
constexpr Uid kIParamValueQueueIid = make_uid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
constexpr Uid kIEventListIid = make_uid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);

// Returns a pointer into the Uid it was given, without copying, so that object must outlive the
// use. The constants above do; a temporary is gone at the end of its full expression.
inline const char* tuid(const Uid& uid) { return reinterpret_cast<const char*>(uid.bytes); }
// Reads 16 bytes from a with no test for null and no regard for zero bytes, which are ordinary in
// an id.
inline bool same_uid(const char* a, const Uid& b) {
    for (int i = 0; i < 16; ++i)
        if (static_cast<std::uint8_t>(a[i]) != b.bytes[i]) return false;
    return true;
}

// ---------------------------------------------------------------------------
// The base of every interface.

struct FUnknown {
    // On success obj receives a pointer carrying a reference that the caller must release. Use
    // that pointer for the new interface, not a cast of the old one, since the two addresses may
    // differ.
    virtual tresult queryInterface(const TUID iid, void** obj) = 0;
    virtual uint32 addRef() = 0;
    // Objects end through this call and not through delete. There is deliberately no virtual
    // destructor here: it would take vtable slots of its own and move the functions of every
    // interface derived from this one.
    virtual uint32 release() = 0;
};

// The three functions of FUnknown take slots 0 to 2, so initialize is slot 3 and terminate slot 4,
// and a derived interface goes on from 5. Reordering a declaration would call a different function
// without any error from the compiler.
struct IPluginBase : FUnknown {
    // Comes before other use of the object, and terminate pairs with it before the last release.
    virtual tresult initialize(FUnknown* context) = 0;
    virtual tresult terminate() = 0;
};

// A byte stream the host hands for state; seek modes below.
struct IBStream : FUnknown {
    // bytes_read is optional to the caller, as are write's count and seek's result, so an
    // implementation checks each for null before storing through it.
    virtual tresult read(void* buffer, int32 bytes, int32* bytes_read) = 0;
    virtual tresult write(void* buffer, int32 bytes, int32* bytes_written) = 0;
    virtual tresult seek(int64 pos, int32 mode, int64* result) = 0;
    virtual tresult tell(int64* pos) = 0;
};
constexpr int32 kIBSeekSet = 0, kIBSeekCur = 1, kIBSeekEnd = 2;

// ---------------------------------------------------------------------------
// The factory and its class records.

struct PFactoryInfo {
    char8 vendor[64];
    char8 url[256];
    char8 email[128];
    int32 flags;
};
// Bit 2 is left unnamed, so the values do not follow on from one another.
constexpr int32 kFactoryClassesDiscardable = 1 << 0, kFactoryLicenseCheck = 1 << 1,
                kFactoryComponentNonDiscardable = 1 << 3, kFactoryUnicode = 1 << 4;

// The cardinality of a class that may be instantiated any number of times.
constexpr int32 kManyInstances = 0x7FFFFFFF;

// The texts have fixed sizes and nothing in the record ensures an ending zero, so reads should
// stop at the array's length. The sizes add up without padding: 16 + 4 + 32 + 64 = 116.
struct PClassInfo {
    TUID cid;
    int32 cardinality;
    char8 category[32];
    char8 name[64];
};

// Starts with the same fields as PClassInfo, so classFlags begins at byte 116 and the texts bring
// the record to 440.
struct PClassInfo2 {
    TUID cid;
    int32 cardinality;
    char8 category[32];
    char8 name[64];
    uint32 classFlags;
    char8 subCategories[128];
    char8 vendor[64];
    char8 version[64];
    char8 sdkVersion[64];
};

// Only name, vendor, version and sdkVersion are 16-bit here, each doubling to 128 bytes; category
// and subCategories stay 8-bit and can be compared as before.
struct PClassInfoW {
    TUID cid;
    int32 cardinality;
    char8 category[32];
    char16 name[64];
    uint32 classFlags;
    char8 subCategories[128];
    char16 vendor[64];
    char16 version[64];
    char16 sdkVersion[64];
};

// The category of an audio processor's component and of an edit controller.
constexpr char kVstAudioEffectClass[] = "Audio Module Class";
// A controller may be a class of its own; its id comes from the component's getControllerClassId,
// so a scan for effects passes over this category.
constexpr char kVstComponentControllerClass[] = "Component Controller Class";

// Class indexes run from 0 to countClasses() - 1.
struct IPluginFactory : FUnknown {
    virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
    virtual int32 countClasses() = 0;
    virtual tresult getClassInfo(int32 index, PClassInfo* info) = 0;
    // Although typed as strings, cid and iid lead to 16 raw bytes with no terminator. An id may
    // hold zeros, as kIPluginFactory2Iid does in its first byte, so string functions would cut it
    // short.
    virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;
};

// Ask for this through queryInterface. A factory that has only the base interface ends its vtable
// at slot 6, and calling getClassInfo2 on it through a cast would read past the end.
struct IPluginFactory2 : IPluginFactory {
    virtual tresult getClassInfo2(int32 index, PClassInfo2* info) = 0;
};

struct IPluginFactory3 : IPluginFactory2 {
    virtual tresult getClassInfoUnicode(int32 index, PClassInfoW* info) = 0;
    virtual tresult setHostContext(FUnknown* context) = 0;
};

// The module's exports on Linux: ModuleEntry once with the library's handle
// before anything else, GetPluginFactory (the factory comes with a reference
// for the caller), ModuleExit once after the last use.
typedef bool (*ModuleEntryProc)(void* library_handle);
typedef bool (*ModuleExitProc)();
typedef IPluginFactory* (*GetFactoryProc)();
// Symbol names to look up in the loaded library; they must match the exports letter for letter.
constexpr char kModuleEntryName[] = "ModuleEntry";
constexpr char kModuleExitName[] = "ModuleExit";
constexpr char kGetFactoryName[] = "GetPluginFactory";

// ---------------------------------------------------------------------------
// Components, buses and speaker arrangements.

typedef int32 MediaType;
// Media type and direction together choose a list of buses, and each such list is numbered from 0:
// audio input 0 and event input 0 are different buses.
constexpr MediaType kAudio = 0, kEvent = 1;
typedef int32 BusDirection;
constexpr BusDirection kInput = 0, kOutput = 1;
typedef int32 BusType;
constexpr BusType kMain = 0, kAux = 1;
typedef int32 IoMode;
constexpr IoMode kSimple = 0, kAdvanced = 1, kOfflineProcessing = 2;

struct BusInfo {
    MediaType mediaType;
    BusDirection direction;
    int32 channelCount;
    String128 name;
    BusType busType;
    uint32 flags;
};
constexpr uint32 kBusDefaultActive = 1 << 0, kBusIsControlVoltage = 1 << 1;

struct RoutingInfo {
    MediaType mediaType;
    int32 busIndex;
    int32 channel;
};

// A bit per speaker.
typedef uint64 SpeakerArrangement;
// The 1 being shifted is an int, which suffices up to bit 30; a speaker at a higher bit needs a
// 64-bit literal.
constexpr SpeakerArrangement kSpeakerL = 1 << 0, kSpeakerR = 1 << 1, kSpeakerM = 1 << 19;
// The number of set bits is the channel count: stereo is 1 | 2 = 3, two channels. Mono is the
// separate speaker M, not L alone, so the two one-channel values do not compare equal.
constexpr SpeakerArrangement kArrEmpty = 0, kArrMono = kSpeakerM, kArrStereo = kSpeakerL | kSpeakerR;

// Buses are arranged and switched, and processing is set up, while the component is inactive;
// setActive(1) follows.
struct IComponent : IPluginBase {
    virtual tresult getControllerClassId(TUID cid) = 0;
    virtual tresult setIoMode(IoMode mode) = 0;
    virtual int32 getBusCount(MediaType type, BusDirection dir) = 0;
    virtual tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) = 0;
    virtual tresult getRoutingInfo(RoutingInfo& in, RoutingInfo& out) = 0;
    virtual tresult activateBus(MediaType type, BusDirection dir, int32 index, TBool state) = 0;
    virtual tresult setActive(TBool state) = 0;
    // The state read here is also given to the controller's setComponentState, otherwise the
    // controller would go on showing old values. The stream must be moved back to its start
    // between the two reads.
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;
};

// ---------------------------------------------------------------------------
// Parameter changes and events handed to process().

typedef uint32 ParamID;
// Serves for normalized values, from 0 to 1, and for plain ones alike; the type does not tell them
// apart, so watch the parameter names.
typedef double ParamValue;

// Holds the changes of one parameter within a block, in order of sample offset.
struct IParamValueQueue : FUnknown {
    virtual ParamID getParameterId() = 0;
    virtual int32 getPointCount() = 0;
    virtual tresult getPoint(int32 index, int32& sample_offset, ParamValue& value) = 0;
    virtual tresult addPoint(int32 sample_offset, ParamValue value, int32& index) = 0;
};

struct IParameterChanges : FUnknown {
    virtual int32 getParameterCount() = 0;
    virtual IParamValueQueue* getParameterData(int32 index) = 0;
    // index is an output, the place of the queue in the list, while the queue itself is the return
    // value.
    virtual IParamValueQueue* addParameterData(const ParamID& id, int32& index) = 0;
};

struct NoteOnEvent {
    int16 channel;
    int16 pitch;
    float tuning;
    float velocity;
    int32 length;
    int32 noteId;
};

// Not interchangeable with NoteOnEvent: velocity sits at byte 4 here, where a note-on has its
// tuning, and tuning comes last at byte 12.
struct NoteOffEvent {
    int16 channel;
    int16 pitch;
    float velocity;
    int32 noteId;
    float tuning;
};

// bytes points at the sender's memory, so a receiver that needs the message after the call must
// copy size bytes.
struct DataEvent {
    uint32 size;
    uint32 type;  // 0: a MIDI system-exclusive message
    const uint8* bytes;
};

struct PolyPressureEvent {
    int16 channel;
    int16 pitch;
    float pressure;
    int32 noteId;
};

struct NoteExpressionValueEvent {
    uint32 typeId;
    int32 noteId;
    double value;
};

struct NoteExpressionTextEvent {
    uint32 typeId;
    int32 noteId;
    uint32 textLen;
    const TChar* text;
};

struct ChordEvent {
    int16 root;
    int16 bassNote;
    int16 mask;
    uint16 textLen;
    const TChar* text;
};

struct ScaleEvent {
    int16 root;
    int16 mask;
    uint16 textLen;
    const TChar* text;
};

struct LegacyMIDICCOutEvent {
    uint8 controlNumber;
    int8 channel;
    int8 value;
    int8 value2;
};

// type says which union member is filled, and reading another gives meaningless values. The head
// ends at byte 20 and the union, aligned for its pointers and doubles, starts at 24; its largest
// member is 24 bytes, which gives 48.
struct Event {
    int32 busIndex;
    int32 sampleOffset;
    double ppqPosition;
    uint16 flags;
    uint16 type;
    union {
        NoteOnEvent noteOn;
        NoteOffEvent noteOff;
        DataEvent data;
        PolyPressureEvent polyPressure;
        NoteExpressionValueEvent noteExpressionValue;
        NoteExpressionTextEvent noteExpressionText;
        ChordEvent chord;
        ScaleEvent scale;
        LegacyMIDICCOutEvent midiCCOut;
    };
};
// Values for Event::type, in the order of the union's members except for the last, which sits at
// the top of the uint16 range.
constexpr uint16 kNoteOnEvent = 0, kNoteOffEvent = 1, kDataEvent = 2, kPolyPressureEvent = 3,
                 kNoteExpressionValueEvent = 4, kNoteExpressionTextEvent = 5, kChordEvent = 6, kScaleEvent = 7,
                 kLegacyMIDICCOutEvent = 65535;
constexpr uint16 kEventIsLive = 1 << 0;

struct IEventList : FUnknown {
    virtual int32 getEventCount() = 0;
    virtual tresult getEvent(int32 index, Event& e) = 0;
    virtual tresult addEvent(Event& e) = 0;
};

// ---------------------------------------------------------------------------
// Processing.

struct Chord {
    uint8 keyNote;
    uint8 rootNote;
    int16 chordMask;
};

struct FrameRate {
    uint32 framesPerSecond;
    uint32 flags;
};

// state is both the transport's condition and the list of fields that hold values, so test the
// matching bit before reading a field. Its four bytes are followed by four of padding, which puts
// sampleRate at 8.
struct ProcessContext {
    uint32 state;
    double sampleRate;
    int64 projectTimeSamples;
    int64 systemTime;
    int64 continousTimeSamples;
    double projectTimeMusic;
    double barPositionMusic;
    double cycleStartMusic;
    double cycleEndMusic;
    double tempo;
    int32 timeSigNumerator;
    int32 timeSigDenominator;
    Chord chord;
    int32 smpteOffsetSubframes;
    FrameRate frameRate;
    int32 samplesToNextClock;
};
// Bits 1 to 3 and 8 to 15 correspond to those of VstTimeInfoFlags, but bit 0 has no counterpart
// here. Playing with a valid tempo and time signature is 2 | 1024 | 8192 = 9218.
constexpr uint32 kPlaying = 1 << 1, kCycleActive = 1 << 2, kRecording = 1 << 3, kSystemTimeValid = 1 << 8,
                 kProjectTimeMusicValid = 1 << 9, kTempoValid = 1 << 10, kBarPositionValid = 1 << 11,
                 kCycleValid = 1 << 12, kTimeSigValid = 1 << 13, kSmpteValid = 1 << 14, kClockValid = 1 << 15,
                 kContTimeValid = 1 << 17, kChordValid = 1 << 18;

// One bus. silenceFlags has a bit per channel, lowest first. The union carries no tag:
// symbolicSampleSize in the ProcessData says which pointer is meant.
struct AudioBusBuffers {
    int32 numChannels;
    uint64 silenceFlags;
    union {
        float** channelBuffers32;
        double** channelBuffers64;
    };
};

typedef int32 ProcessMode;
constexpr ProcessMode kRealtime = 0, kPrefetch = 1, kOffline = 2;
typedef int32 SymbolicSampleSize;
constexpr SymbolicSampleSize kSample32 = 0, kSample64 = 1;

// maxSamplesPerBlock is a ceiling for numSamples in later process calls; a larger block needs the
// component made inactive and set up again.
struct ProcessSetup {
    ProcessMode processMode;
    SymbolicSampleSize symbolicSampleSize;
    int32 maxSamplesPerBlock;
    double sampleRate;
};

// numInputs and numOutputs count buses, not channels; the channel count is in each
// AudioBusBuffers. The five int32 fields end at byte 20, so padding puts inputs at 24.
struct ProcessData {
    ProcessMode processMode;
    SymbolicSampleSize symbolicSampleSize;
    int32 numSamples;
    int32 numInputs;
    int32 numOutputs;
    AudioBusBuffers* inputs;
    AudioBusBuffers* outputs;
    IParameterChanges* inputParameterChanges;
    IParameterChanges* outputParameterChanges;
    IEventList* inputEvents;
    IEventList* outputEvents;
    // May be null when the host has no transport to report.
    ProcessContext* processContext;
};

// getTailSamples' answers beside a count.
constexpr uint32 kNoTail = 0, kInfiniteTail = 0xFFFFFFFFu;

// Obtained from the component by queryInterface. The order is setupProcessing, setActive(1) on the
// component, setProcessing(1), then process; stopping runs setProcessing(0), then setActive(0).
struct IAudioProcessor : FUnknown {
    // The plug-in may refuse the request; getBusArrangement then tells what it uses instead.
    virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32 input_count, SpeakerArrangement* outputs,
                                       int32 output_count) = 0;
    virtual tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arrangement) = 0;
    // Takes kSample32 or kSample64. Yes is kResultTrue, which is 0, so a bare if on the answer
    // would take the refusal for consent.
    virtual tresult canProcessSampleSize(int32 symbolic_size) = 0;
    virtual uint32 getLatencySamples() = 0;
    virtual tresult setupProcessing(ProcessSetup& setup) = 0;
    virtual tresult setProcessing(TBool state) = 0;
    virtual tresult process(ProcessData& data) = 0;
    virtual uint32 getTailSamples() = 0;
};

// ---------------------------------------------------------------------------
// The edit controller and what the host gives it.

struct ParameterInfo {
    // The id is chosen by the plug-in and need not equal the index. getParameterInfo takes an
    // index, while the value functions and the change queues take this id.
    ParamID id;
    String128 title;
    String128 shortTitle;
    String128 units;
    // 0 means continuous, and n means n + 1 distinct values. With 3 steps a normalized 0.5 becomes
    // min(3, 0.5 * 4) = 2.
    int32 stepCount;
    ParamValue defaultNormalizedValue;
    int32 unitId;
    int32 flags;
};
constexpr int32 kParamCanAutomate = 1 << 0, kParamIsReadOnly = 1 << 1, kParamIsWrapAround = 1 << 2,
                kParamIsList = 1 << 3, kParamIsHidden = 1 << 4, kParamIsProgramChange = 1 << 15,
                kParamIsBypass = 1 << 16;

// Implemented by the host and called by the controller; beginEdit and endEdit bracket the
// performEdit calls of one gesture.
struct IComponentHandler : FUnknown {
    virtual tresult beginEdit(ParamID id) = 0;
    virtual tresult performEdit(ParamID id, ParamValue normalized) = 0;
    virtual tresult endEdit(ParamID id) = 0;
    virtual tresult restartComponent(int32 flags) = 0;
};
// Bits that may arrive together in one restartComponent call, so test each instead of comparing
// the whole number.
constexpr int32 kReloadComponent = 1 << 0, kIoChanged = 1 << 1, kParamValuesChanged = 1 << 2,
                kLatencyChanged = 1 << 3, kParamTitlesChanged = 1 << 4, kMidiCCAssignmentChanged = 1 << 5,
                kNoteExpressionChanged = 1 << 6, kIoTitlesChanged = 1 << 7, kPrefetchableSupportChanged = 1 << 8,
                kRoutingInfoChanged = 1 << 9, kKeyswitchChanged = 1 << 10, kParamIDMappingChanged = 1 << 11;

// Only declared, so a pointer to it can be held but no function, release included, can be called
// through it.
struct IPlugView;  // an editor; not used by this host

// Setting a value here changes the controller alone; the processor learns of it through
// inputParameterChanges in a process call.
struct IEditController : IPluginBase {
    virtual tresult setComponentState(IBStream* state) = 0;
    virtual tresult setState(IBStream* state) = 0;
    virtual tresult getState(IBStream* state) = 0;
    virtual int32 getParameterCount() = 0;
    virtual tresult getParameterInfo(int32 index, ParameterInfo& info) = 0;
    // text needs room for 128 units; the size in the parameter type is not enforced.
    virtual tresult getParamStringByValue(ParamID id, ParamValue normalized, String128 text) = 0;
    virtual tresult getParamValueByString(ParamID id, TChar* text, ParamValue& normalized) = 0;
    virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue normalized) = 0;
    virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plain) = 0;
    virtual ParamValue getParamNormalized(ParamID id) = 0;
    virtual tresult setParamNormalized(ParamID id, ParamValue normalized) = 0;
    virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
    virtual IPlugView* createView(FIDString name) = 0;
};

// Values by key for a message.
typedef const char8* AttrID;

struct IAttributeList : FUnknown {
    virtual tresult setInt(AttrID id, int64 value) = 0;
    virtual tresult getInt(AttrID id, int64& value) = 0;
    virtual tresult setFloat(AttrID id, double value) = 0;
    virtual tresult getFloat(AttrID id, double& value) = 0;
    virtual tresult setString(AttrID id, const TChar* text) = 0;
    // The size is in bytes, not characters: a buffer of 128 TChar is passed as 256.
    virtual tresult getString(AttrID id, TChar* text, uint32 size_in_bytes) = 0;
    virtual tresult setBinary(AttrID id, const void* data, uint32 size_in_bytes) = 0;
    // Lends a pointer instead of filling a buffer, so copy the data if it must outlast the list or
    // the stored value.
    virtual tresult getBinary(AttrID id, const void*& data, uint32& size_in_bytes) = 0;
};

struct IMessage : FUnknown {
    virtual FIDString getMessageID() = 0;
    virtual void setMessageID(FIDString id) = 0;
    virtual IAttributeList* getAttributes() = 0;
};

// How a component and its controller, two objects, talk to each other.
struct IConnectionPoint : FUnknown {
    // Links one direction only; the host calls it on both objects, each with the other as
    // argument.
    virtual tresult connect(IConnectionPoint* other) = 0;
    virtual tresult disconnect(IConnectionPoint* other) = 0;
    virtual tresult notify(IMessage* message) = 0;
};

// The host's context given to initialize(): its name, and the objects it makes
// for a plug-in (messages and attribute lists).
struct IHostApplication : FUnknown {
    virtual tresult getName(String128 name) = 0;
    // Here the ids are typed as raw TUIDs, unlike the factory's createInstance; the object comes
    // with a reference for the caller.
    virtual tresult createInstance(TUID cid, TUID iid, void** obj) = 0;
};

// The records' layouts as the interface has them on this platform.
static_assert(sizeof(PClassInfo) == 116, "PClassInfo");
// These checks cover the records. Nothing comparable guards the order of the virtual functions
// above, so a change there goes unnoticed by the compiler.
static_assert(sizeof(PClassInfo2) == 440, "PClassInfo2");
static_assert(sizeof(PClassInfoW) == 696, "PClassInfoW");
static_assert(sizeof(PFactoryInfo) == 452, "PFactoryInfo");
static_assert(sizeof(BusInfo) == 276, "BusInfo");
static_assert(sizeof(ParameterInfo) == 792, "ParameterInfo");
static_assert(offsetof(ParameterInfo, defaultNormalizedValue) == 776, "ParameterInfo");
static_assert(sizeof(Event) == 48 && offsetof(Event, noteOn) == 24, "Event");
static_assert(sizeof(AudioBusBuffers) == 24, "AudioBusBuffers");
static_assert(sizeof(ProcessSetup) == 24, "ProcessSetup");
static_assert(sizeof(ProcessData) == 80 && offsetof(ProcessData, inputs) == 24, "ProcessData");
static_assert(offsetof(ProcessContext, sampleRate) == 8 && offsetof(ProcessContext, tempo) == 72 &&
                  offsetof(ProcessContext, timeSigNumerator) == 80,
              "ProcessContext");

}  // namespace vst3
