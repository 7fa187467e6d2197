// VST 2 binary interface as host and plug-in meet it: records, entry point,
// opcodes and flags. Written from the published interface facts; layout is the
// platform's natural one, which matches what 64-bit VST 2 hosts and plug-ins use.
#pragma once

#include <cstddef>
#include <cstdint>

// Carries either an integer or a pointer through the value argument and the return value of the
// calls below, so its width changes with the platform, and with it the layout of the records that
// hold one.
typedef std::intptr_t VstIntPtr;  // pointer-sized signed integer
typedef std::int32_t VstInt32;
typedef std::int16_t VstInt16;

#if defined(_WIN32) && !defined(_WIN64)
// On 32-bit Windows caller and callee must agree on who clears the stack, so the convention is
// spelled out there; elsewhere the platform's default applies and the macro is empty.
#define VSTCALLBACK __cdecl
#else
#define VSTCALLBACK
#endif

struct AEffect;

// Has the same shape as the dispatcher but runs the other way, from plug-in to host. The opcode
// alone decides what index, value, ptr and opt mean in a call and what the returned number stands
// for.
typedef VstIntPtr(VSTCALLBACK* audioMasterCallback)(AEffect* effect, VstInt32 opcode, VstInt32 index,
                                                    VstIntPtr value, void* ptr, float opt);
typedef VstIntPtr(VSTCALLBACK* AEffectDispatcherProc)(AEffect* effect, VstInt32 opcode, VstInt32 index,
                                                      VstIntPtr value, void* ptr, float opt);
// inputs and outputs are arrays of channel pointers, numInputs and numOutputs of them, each
// leading to sampleFrames samples.
typedef void(VSTCALLBACK* AEffectProcessProc)(AEffect* effect, float** inputs, float** outputs,
                                              VstInt32 sampleFrames);
typedef void(VSTCALLBACK* AEffectProcessDoubleProc)(AEffect* effect, double** inputs, double** outputs,
                                                    VstInt32 sampleFrames);
typedef void(VSTCALLBACK* AEffectSetParameterProc)(AEffect* effect, VstInt32 index, float parameter);
typedef float(VSTCALLBACK* AEffectGetParameterProc)(AEffect* effect, VstInt32 index);

// Entry point exported by a plug-in as VSTPluginMain (current) or main (older, most Linux ones).
typedef AEffect*(VSTCALLBACK* VstPluginEntry)(audioMasterCallback host);

// 'VstP' with V most significant.
constexpr VstInt32 kEffectMagic = 0x56737450;

// The plug-in hands this record to the host from its entry point, so the order and types of the
// fields are the contract: moving or inserting one shifts whatever follows. On 64-bit, magic fills
// bytes 0 to 3, four bytes of padding follow and dispatcher starts at 8; the checks at the end
// hold such offsets.
struct AEffect {
    VstInt32 magic;
    AEffectDispatcherProc dispatcher;
    AEffectProcessProc process;  // accumulating; deprecated, may be null
    AEffectSetParameterProc setParameter;
    AEffectGetParameterProc getParameter;
    VstInt32 numPrograms;
    VstInt32 numParams;
    VstInt32 numInputs;
    VstInt32 numOutputs;
    // Bits of VstAEffectFlags. On 64-bit it ends at byte 60, so four bytes of padding bring resvd1
    // to 64.
    VstInt32 flags;
    VstIntPtr resvd1;
    VstIntPtr resvd2;
    // The plug-in's latency in sample frames.
    VstInt32 initialDelay;
    VstInt32 realQualities;
    VstInt32 offQualities;
    float ioRatio;
    void* object;
    void* user;
    VstInt32 uniqueID;
    VstInt32 version;
    // Overwrites the outputs, where process adds to them; effFlagsCanReplacing announces it.
    AEffectProcessProc processReplacing;
    // To be called only when effFlagsCanDoubleReplacing is set.
    AEffectProcessDoubleProc processDoubleReplacing;
    // Reserved space: on 64-bit it runs from byte 136 to the record's full 192.
    char future[56];
};

// Bits 6, 7, 10 and 11 have no name here, so each value is written out instead of counted up.
enum VstAEffectFlags : VstInt32 {
    effFlagsHasEditor = 1 << 0,
    effFlagsHasClip = 1 << 1,
    effFlagsHasVu = 1 << 2,
    effFlagsCanMono = 1 << 3,
    effFlagsCanReplacing = 1 << 4,
    effFlagsProgramChunks = 1 << 5,
    effFlagsIsSynth = 1 << 8,
    effFlagsNoSoundInStop = 1 << 9,
    effFlagsCanDoubleReplacing = 1 << 12,
};

// Opcodes the host sends to a plug-in's dispatcher.
enum AEffectOpcodes : VstInt32 {
    effOpen = 0,
    // The plug-in frees itself on this call, so neither the record nor its function pointers may
    // be used afterwards.
    effClose = 1,
    effSetProgram = 2,
    effGetProgram = 3,
    effSetProgramName = 4,
    effGetProgramName = 5,
    effGetParamLabel = 6,
    effGetParamDisplay = 7,
    effGetParamName = 8,
    effGetVu = 9,
    // The rate travels in opt, as a float, while effSetBlockSize carries its frame count in value.
    effSetSampleRate = 10,
    effSetBlockSize = 11,
    // A value of 1 switches processing on and 0 switches it off. Rate and block size are told
    // while it is off, since a plug-in may size its buffers when it comes on.
    effMainsChanged = 12,
    effEditGetRect = 13,
    effEditOpen = 14,
    effEditClose = 15,
    effEditDraw = 16,
    effEditMouse = 17,
    effEditKey = 18,
    effEditIdle = 19,
    effEditTop = 20,
    effEditSleep = 21,
    effIdentify = 22,
    // The plug-in writes the address of its own buffer through ptr and returns the byte count, so
    // the host copies the data and does not free it.
    effGetChunk = 23,
    effSetChunk = 24,
    // ptr leads to a VstEvents; it is sent ahead of the process call for the block its events
    // belong to.
    effProcessEvents = 25,
    effCanBeAutomated = 26,
    effString2Parameter = 27,
    effGetNumProgramCategories = 28,
    effGetProgramNameIndexed = 29,
    effCopyProgram = 30,
    effConnectInput = 31,
    effConnectOutput = 32,
    effGetInputProperties = 33,
    effGetOutputProperties = 34,
    effGetPlugCategory = 35,
    effGetCurrentPosition = 36,
    effGetDestinationBuffer = 37,
    effOfflineNotify = 38,
    effOfflinePrepare = 39,
    effOfflineRun = 40,
    effProcessVarIo = 41,
    effSetSpeakerArrangement = 42,
    effSetBlockSizeAndSampleRate = 43,
    effSetBypass = 44,
    effGetEffectName = 45,
    effGetErrorText = 46,
    effGetVendorString = 47,
    effGetProductString = 48,
    effGetVendorVersion = 49,
    effVendorSpecific = 50,
    effCanDo = 51,
    effGetTailSize = 52,
    effIdle = 53,
    effGetIcon = 54,
    effSetViewPosition = 55,
    effGetParameterProperties = 56,
    effKeysRequired = 57,
    // The enumerator after this one has no number of its own and takes 58 + 1 = 59. A new opcode
    // therefore goes above the count with its value written out, and the highest value must stay
    // directly before it.
    effGetVstVersion = 58,
    // One past the last opcode: stays last (the isolated proxy's table checks it lists every one).
    kEffOpcodeCount
};

// Opcodes a plug-in sends to the host callback.
enum AudioMasterOpcodes : VstInt32 {
    // These numbers overlap the dispatcher's: 0 is effOpen in one direction and this in the other,
    // so an opcode means nothing without knowing who sent it.
    audioMasterAutomate = 0,
    audioMasterVersion = 1,
    audioMasterCurrentId = 2,
    audioMasterIdle = 3,
    audioMasterPinConnected = 4,
    // The value 5 is left out, so the list cannot be renumbered by counting.
    audioMasterWantMidi = 6,
    // The answer is a VstTimeInfo pointer returned as a VstIntPtr, with 0 when the host has no
    // time to give.
    audioMasterGetTime = 7,
    audioMasterProcessEvents = 8,
    audioMasterSetTime = 9,
    audioMasterTempoAt = 10,
    audioMasterGetNumAutomatableParameters = 11,
    audioMasterGetParameterQuantization = 12,
    audioMasterIOChanged = 13,
    audioMasterNeedIdle = 14,
    audioMasterSizeWindow = 15,
    audioMasterGetSampleRate = 16,
    audioMasterGetBlockSize = 17,
    audioMasterGetInputLatency = 18,
    audioMasterGetOutputLatency = 19,
    audioMasterGetPreviousPlug = 20,
    audioMasterGetNextPlug = 21,
    audioMasterWillReplaceOrAccumulate = 22,
    audioMasterGetCurrentProcessLevel = 23,
    audioMasterGetAutomationState = 24,
    audioMasterOfflineStart = 25,
    audioMasterOfflineRead = 26,
    audioMasterOfflineWrite = 27,
    audioMasterOfflineGetCurrentPass = 28,
    audioMasterOfflineGetCurrentMetaPass = 29,
    audioMasterSetOutputSampleRate = 30,
    audioMasterGetOutputSpeakerArrangement = 31,
    audioMasterGetVendorString = 32,
    audioMasterGetProductString = 33,
    audioMasterGetVendorVersion = 34,
    audioMasterVendorSpecific = 35,
    audioMasterSetIcon = 36,
    audioMasterCanDo = 37,
    audioMasterGetLanguage = 38,
    audioMasterOpenWindow = 39,
    audioMasterCloseWindow = 40,
    audioMasterGetDirectory = 41,
    audioMasterUpdateDisplay = 42,
};

constexpr VstInt32 kVstLangEnglish = 1;
// Values for an event's type field, which tell the reader which record the pointer really leads
// to.
constexpr VstInt32 kVstMidiType = 1;
constexpr VstInt32 kVstSysExType = 6;

// The common head of the event records: the first four fields are the same in VstMidiEvent and
// VstMidiSysexEvent, so type can be read before choosing the cast.
struct VstEvent {
    VstInt32 type;
    VstInt32 byteSize;
    // Frames from the start of the block to the event.
    VstInt32 deltaFrames;
    VstInt32 flags;
    char data[16];
};

// Two slots are only the declared minimum; a longer list needs a larger allocation. On 64-bit the
// pointers start at byte 16, so five events take 16 + 5 * 8 = 56 bytes.
struct VstEvents {
    VstInt32 numEvents;
    VstIntPtr reserved;
    VstEvent* events[2];  // variable length: numEvents pointers
};

struct VstMidiEvent {
    VstInt32 type;
    VstInt32 byteSize;
    VstInt32 deltaFrames;
    VstInt32 flags;
    VstInt32 noteLength;
    VstInt32 noteOffset;
    // Plain char may be signed, so a status byte such as 0x90 can read as negative; convert to
    // unsigned char before comparing or shifting.
    char midiData[4];
    char detune;
    char noteOffVelocity;
    char reserved1;
    char reserved2;
};

// A system exclusive message: its bytes, F0 to F7, stay the sender's.
struct VstMidiSysexEvent {
    // At 48 bytes on 64-bit this record is larger than a VstEvent, so copying one as a VstEvent
    // would cut off the pointer to its data.
    VstInt32 type;  // kVstSysExType
    VstInt32 byteSize;
    VstInt32 deltaFrames;
    VstInt32 flags;
    VstInt32 dumpBytes;  // bytes at sysexDump
    VstIntPtr resvd1;
    char* sysexDump;
    VstIntPtr resvd2;
};

struct VstPinProperties {
    char label[64];
    VstInt32 flags;
    VstInt32 arrangementType;
    char shortLabel[8];
    char future[48];
};

// Three floats and the label put flags at 76 and maxInteger at 84; the int16 group comes in fours,
// so no padding arises.
struct VstParameterProperties {
    float stepFloat;
    float smallStepFloat;
    float largeStepFloat;
    char label[64];
    VstInt32 flags;
    VstInt32 minInteger;
    VstInt32 maxInteger;
    VstInt32 stepInteger;
    VstInt32 largeStepInteger;
    char shortLabel[8];
    VstInt16 displayIndex;
    VstInt16 category;
    VstInt16 numParametersInCategory;
    VstInt16 reserved;
    char categoryLabel[24];
    char future[16];
};

// What the host answers audioMasterGetTime with: where its transport stands at
// the start of the piece being processed. Positions are in frames (samplePos)
// and quarter notes (ppqPos, barStartPos, the cycle's); flags say which fields
// hold values and whether the transport plays.
struct VstTimeInfo {
    double samplePos;
    double sampleRate;
    double nanoSeconds;
    double ppqPos;
    double tempo;  // beats (quarter notes) per minute
    double barStartPos;
    double cycleStartPos;
    double cycleEndPos;
    VstInt32 timeSigNumerator;
    VstInt32 timeSigDenominator;
    VstInt32 smpteOffset;
    VstInt32 smpteFrameRate;
    VstInt32 samplesToNextClock;
    VstInt32 flags;
};

// The low bits describe the transport and those from bit 8 up mark fields as filled. A playing
// transport with a known tempo gives 2 | 1024 = 1026.
enum VstTimeInfoFlags : VstInt32 {
    kVstTransportChanged = 1,
    kVstTransportPlaying = 1 << 1,
    kVstTransportCycleActive = 1 << 2,
    kVstTransportRecording = 1 << 3,
    kVstNanosValid = 1 << 8,
    kVstPpqPosValid = 1 << 9,
    kVstTempoValid = 1 << 10,
    kVstBarsValid = 1 << 11,
    kVstCyclePosValid = 1 << 12,
    kVstTimeSigValid = 1 << 13,
    kVstSmpteValid = 1 << 14,
    kVstClockValid = 1 << 15,
};

// Equal sizes let a VstMidiEvent travel through a VstEvent pointer and be copied as one.
static_assert(sizeof(VstEvent) == 32, "VstEvent must be 32 bytes");
static_assert(sizeof(VstMidiEvent) == 32, "VstMidiEvent must be 32 bytes");
static_assert(sizeof(VstPinProperties) == 128, "VstPinProperties must be 128 bytes");
static_assert(sizeof(VstParameterProperties) == 152, "VstParameterProperties must be 152 bytes");
static_assert(offsetof(VstParameterProperties, maxInteger) == 84, "VstParameterProperties.maxInteger offset");
// Doubles and int32s only: the same on 32- and 64-bit platforms.
static_assert(offsetof(VstTimeInfo, tempo) == 32, "VstTimeInfo.tempo offset");
static_assert(offsetof(VstTimeInfo, barStartPos) == 40, "VstTimeInfo.barStartPos offset");
static_assert(offsetof(VstTimeInfo, timeSigNumerator) == 64, "VstTimeInfo.timeSigNumerator offset");
static_assert(offsetof(VstTimeInfo, samplesToNextClock) == 80, "VstTimeInfo.samplesToNextClock offset");
static_assert(offsetof(VstTimeInfo, flags) == 84, "VstTimeInfo.flags offset");
static_assert(sizeof(VstTimeInfo) == 88, "VstTimeInfo must be 88 bytes");
#if INTPTR_MAX == INT64_MAX
// Pointers and VstIntPtr are narrower on 32-bit, so these offsets hold for 64-bit builds alone.
static_assert(offsetof(AEffect, dispatcher) == 8, "AEffect.dispatcher offset on 64-bit");
static_assert(offsetof(AEffect, numPrograms) == 40, "AEffect.numPrograms offset on 64-bit");
static_assert(offsetof(AEffect, resvd1) == 64, "AEffect.resvd1 offset on 64-bit");
static_assert(offsetof(AEffect, object) == 96, "AEffect.object offset on 64-bit");
static_assert(offsetof(AEffect, processReplacing) == 120, "AEffect.processReplacing offset on 64-bit");
static_assert(sizeof(AEffect) == 192, "AEffect size on 64-bit");
static_assert(sizeof(VstEvents) == 32, "VstEvents header with two slots on 64-bit");
static_assert(offsetof(VstMidiSysexEvent, dumpBytes) == 16, "VstMidiSysexEvent.dumpBytes offset on 64-bit");
static_assert(offsetof(VstMidiSysexEvent, sysexDump) == 32, "VstMidiSysexEvent.sysexDump offset on 64-bit");
static_assert(sizeof(VstMidiSysexEvent) == 48, "VstMidiSysexEvent size on 64-bit");
#endif
