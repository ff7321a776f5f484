// The node map's queries, read from the environment at every call, and the
// names derived from the model name. The map's text is outside input: it is
// walked as tokens in place and only ever copied into bounded buffers.
#include "XeloNodeMap.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "XeloCommUtil.h"

namespace {

// ---- Tokens of the map's text ------------------------------------------------------

const char* const kLogName = "nODE_mAP_lOG_nAME";
const char* const kLogSubsysName = "nODE_mAP_lOG_sUBsYSnAME";
const char* const kLogExeName = "nODE_mAP_lOG_eXEnAME";
const char* const kNameIpAddr = "nODE_mAP_nAME_iPaDDR";
const char* const kNameViaName = "nODE_mAP_nAME_vIAnAME";
const char* const kNameQnetName = "nODE_mAP_nAME_qNETnAME";

// A word of the environment's text, not NUL-terminated.
struct Token {
    const char* text;
    size_t length;
};

// White space between pairs and between key and value: blanks, tabs, line ends.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

const char* SkipWhite(const char* p) {
    while (*p != '\0' && IsWhite(*p)) p++;
    return p;
}

// The characters from *cursor up to the next white space or the end.
Token ReadToken(const char** cursor) {
    const char* p = *cursor;
    const char* first = p;
    while (*p != '\0' && !IsWhite(*p)) p++;
    *cursor = p;
    return Token{first, size_t(p - first)};
}

// Host names and other keys match only as whole tokens, byte for byte.
bool SameToken(Token a, Token b) { return a.length == b.length && memcmp(a.text, b.text, a.length) == 0; }

bool SameTokenAnyCase(Token a, Token b) {
    return a.length == b.length && strncasecmp(a.text, b.text, a.length) == 0;
}

// The next pair of a variable keyed by logical node. False at the end of the
// list: the end of the text, text that is not a number, or node 0. A pair
// whose node lies outside 1..XELO_MAX_NODE_NUMBER is read over and skipped.
bool NextNodePair(const char** cursor, int32_t* node, Token* value) {
    for (;;) {
        const char* p = SkipWhite(*cursor);
        char* end = nullptr;
        long number = strtol(p, &end, 10);
        if (end == p || number == 0) return false;
        p = SkipWhite(end);
        Token v = ReadToken(&p);
        *cursor = p;
        if (number < 1 || number > XELO_MAX_NODE_NUMBER) continue;
        *node = int32_t(number);
        *value = v;
        return true;
    }
}

// The value paired with node in a node-keyed variable (its first pair).
bool FindNodeValue(const char* variable, int node, Token* value) {
    const char* cursor = getenv(variable);
    if (cursor == nullptr || node < 1 || node > XELO_MAX_NODE_NUMBER) return false;
    int32_t key = 0;
    Token v{};
    while (NextNodePair(&cursor, &key, &v)) {
        if (key == node) {
            *value = v;
            return true;
        }
    }
    return false;
}

// The value paired with host in a host-keyed variable (its first pair).
bool FindHostValue(const char* variable, Token host, Token* value) {
    const char* cursor = getenv(variable);
    if (cursor == nullptr) return false;
    for (;;) {
        cursor = SkipWhite(cursor);
        Token key = ReadToken(&cursor);
        if (key.length == 0) return false;
        cursor = SkipWhite(cursor);
        Token v = ReadToken(&cursor);
        if (SameToken(key, host)) {
            *value = v;
            return true;
        }
    }
}

// Copies a token into a query's buffer, cut to fit.
char* CopyOut(char (&buffer)[XELO_NODEMAP_BUFFER], Token t) {
    size_t n = t.length < sizeof buffer - 1 ? t.length : sizeof buffer - 1;
    memcpy(buffer, t.text, n);
    buffer[n] = '\0';
    return buffer;
}

// ---- The list of nodes and their hosts ---------------------------------------------

struct NodeMapEntry {
    int32_t node;
    Token host;
};

struct NodeMap {
    int unset;  // nODE_mAP_lOG_nAME is not in the environment
    int count;  // listed nodes, at most XELO_MAX_NODES
    NodeMapEntry entry[XELO_MAX_NODES];
};

void ReadNodeMap(NodeMap* map) {
    map->count = 0;
    const char* cursor = getenv(kLogName);
    map->unset = cursor == nullptr;
    if (cursor == nullptr) return;
    int32_t node = 0;
    Token host{};
    while (map->count < XELO_MAX_NODES && NextNodePair(&cursor, &node, &host))
        map->entry[map->count++] = NodeMapEntry{node, host};
}

// The index of node's first entry, or -1 when it is not listed.
int FindEntry(const NodeMap& map, int node) {
    for (int i = 0; i < map.count; i++)
        if (map.entry[i].node == node) return i;
    return -1;
}

// The host of node for the host-keyed lookups; false when it has none.
bool HostOfNode(int node, Token* host) { return FindNodeValue(kLogName, node, host) && host->length > 0; }

char* HostKeyedLookup(char (&buffer)[XELO_NODEMAP_BUFFER], const char* variable, int node) {
    Token host{};
    Token value{};
    if (!HostOfNode(node, &host) || !FindHostValue(variable, host, &value)) return nullptr;
    return CopyOut(buffer, value);
}

// Blanks that separate the names of DISABLE_INT.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// ---- Node map queries ---------------------------------------------------------------

void GetAllLogicalNodesOfModel(LogicalNodeList* out) {
    if (out == nullptr) return;
    NodeMap map;
    ReadNodeMap(&map);
    memset(out, 0, sizeof *out);
    for (int i = 0; i < map.count; i++) out->node[i] = map.entry[i].node;
    out->node[LOGICAL_NODE_LIST_UNSET] = map.unset ? 1 : 0;
}

LogicalNodeList GetAllLogicalNodesOfModel(void) {
    LogicalNodeList list;
    GetAllLogicalNodesOfModel(&list);
    return list;
}

int VeGetNumSubSys(void) {
    NodeMap map;
    ReadNodeMap(&map);
    return map.count > 0 ? map.count : 1;
}

int VeGetRealTimeLogNodeMax(void) {
    NodeMap map;
    ReadNodeMap(&map);
    int max = 2;
    for (int i = 1; i < map.count; i++)
        if (map.entry[i].node != 2) max++;
    return max;
}

char* GetHostNameFromLogNode(int node) {
    static char buffer[XELO_NODEMAP_BUFFER];
    Token value{};
    return FindNodeValue(kLogName, node, &value) ? CopyOut(buffer, value) : nullptr;
}

char* GetSubSysNameFromLogNode(int node) {
    static char buffer[XELO_NODEMAP_BUFFER];
    Token value{};
    return FindNodeValue(kLogSubsysName, node, &value) ? CopyOut(buffer, value) : nullptr;
}

char* GetExeNameFromLogNode(int node) {
    static char buffer[XELO_NODEMAP_BUFFER];
    Token value{};
    return FindNodeValue(kLogExeName, node, &value) ? CopyOut(buffer, value) : nullptr;
}

int GetLogNodeFromSubSysName(const char* name) {
    const char* cursor = getenv(kLogSubsysName);
    if (name == nullptr || cursor == nullptr) return 0;
    size_t length = strlen(name);
    int32_t node = 0;
    Token value{};
    while (NextNodePair(&cursor, &node, &value))
        if (value.length >= length && strncasecmp(value.text, name, length) == 0) return node;
    return 0;
}

int XeloAllSubsysLocal(void) {
    NodeMap map;
    ReadNodeMap(&map);
    for (int i = 1; i < map.count; i++)
        if (!SameToken(map.entry[i].host, map.entry[0].host)) return 0;
    return 1;
}

int IsBossOfMachine(int node) {
    NodeMap map;
    ReadNodeMap(&map);
    int self = FindEntry(map, node);
    if (self < 0) return 1;
    for (int i = 0; i < map.count; i++)
        if (map.entry[i].node < node && SameToken(map.entry[i].host, map.entry[self].host)) return 0;
    return 1;
}

int NthAssignedToPhysNode(int node) {
    NodeMap map;
    ReadNodeMap(&map);
    int self = FindEntry(map, node);
    if (self < 0) return 0;
    int rank = 0;
    for (int i = 0; i < map.count; i++)
        if (map.entry[i].node < node && SameToken(map.entry[i].host, map.entry[self].host)) rank++;
    return rank;  // below XELO_MAX_NODES: the node's own entry is not counted
}

int NumSubsysAssignedToSamePhysNode(int node) {
    NodeMap map;
    ReadNodeMap(&map);
    int self = FindEntry(map, node);
    if (self < 0) return 1;
    int count = 1;
    for (int i = 0; i < map.count; i++)
        if (map.entry[i].node != node && SameToken(map.entry[i].host, map.entry[self].host)) count++;
    return count;
}

int GetLogicalNodeListAssignedToSamePhysNode(int node, int32_t* list) {
    if (list == nullptr) return 0;
    list[0] = node;
    NodeMap map;
    ReadNodeMap(&map);
    int self = FindEntry(map, node);
    if (self < 0) return 1;
    int count = 0;
    for (int i = 0; i < map.count; i++)
        if (SameToken(map.entry[i].host, map.entry[self].host)) list[count++] = map.entry[i].node;
    return count;  // the node's own entry is among them: at least 1, at most XELO_MAX_NODES
}

int GetQzrSettingForLogicalNode(int node) {
    const char* names = getenv("DISABLE_INT");
    if (names == nullptr) return 0;
    if (strcasecmp(names, "ON") == 0) return 1;
    Token exe{};
    if (!FindNodeValue(kLogExeName, node, &exe) || exe.length == 0) return 0;
    const char* p = names;
    for (;;) {
        while (IsBlank(*p)) p++;
        if (*p == '\0') return 0;
        const char* first = p;
        while (*p != '\0' && !IsBlank(*p)) p++;
        if (SameTokenAnyCase(Token{first, size_t(p - first)}, exe)) return 1;
    }
}

char* GetIpAddrFromLogNode(int node) {
    static char buffer[XELO_NODEMAP_BUFFER];
    return HostKeyedLookup(buffer, kNameIpAddr, node);
}

uint32_t GetBinIpAddrFromLogNode(int node) {
    char* text = GetIpAddrFromLogNode(node);
    return text != nullptr ? VeInetAddr(text) : 0;
}

int XeloSameMachine(int nodeA, int nodeB) {
    const uint32_t a = GetBinIpAddrFromLogNode(nodeA);
    const uint32_t b = GetBinIpAddrFromLogNode(nodeB);
    if (a != 0 && b != 0) return a == b ? 1 : 0;
    // an address missing on either side: the whole host names decide
    if (nodeA == nodeB) return 1;
    NodeMap map;
    ReadNodeMap(&map);
    const int ia = FindEntry(map, nodeA);
    const int ib = FindEntry(map, nodeB);
    if (ia < 0 || ib < 0 || map.entry[ia].host.length == 0) return 0;
    return SameToken(map.entry[ia].host, map.entry[ib].host) ? 1 : 0;
}

char* GetViaNameFromLogNode(int node) {
    static char buffer[XELO_NODEMAP_BUFFER];
    return HostKeyedLookup(buffer, kNameViaName, node);
}

char* GetQnetNameFromLogNode(int node) {
    static char buffer[XELO_NODEMAP_BUFFER];
    return HostKeyedLookup(buffer, kNameQnetName, node);
}

// ---- Names derived from the model name ----------------------------------------------

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first valid occurrence of marker in name: not at the very start, and
// preceded by "_" and at least one digit. The offset of that "_" (where the
// base model name ends), with the marker's offset in *markerAt; -1 when none.
long FindMarker(const char* name, const char* marker, size_t* markerAt) {
    if (name[0] == '\0') return -1;
    for (const char* hit = strstr(name + 1, marker); hit != nullptr; hit = strstr(hit + 1, marker)) {
        const char* digits = hit;
        while (digits > name && IsDigit(digits[-1])) digits--;
        if (digits == hit || digits == name || digits[-1] != '_') continue;
        *markerAt = size_t(hit - name);
        return long(digits - 1 - name);
    }
    return -1;
}

// A bounded copy of the model name (at most XELO_NODEMAP_BUFFER - 1 characters).
void CopyModelName(char (&copy)[XELO_NODEMAP_BUFFER], const char* modelName) {
    size_t n = strnlen(modelName, sizeof copy - 1);
    memcpy(copy, modelName, n);
    copy[n] = '\0';
}

}  // namespace

char* XeloFindSubSysNameN(const char* modelName, int master, char* dst, size_t dstSize) {
    if (modelName == nullptr || dst == nullptr || dstSize == 0) return nullptr;
    char copy[XELO_NODEMAP_BUFFER];
    CopyModelName(copy, modelName);
    size_t markerAt = 0;
    if (FindMarker(copy, master != 0 ? "_sm_" : "_ss_", &markerAt) < 0) return nullptr;
    const char* rest = copy + markerAt + 1;  // "sm_..." or "ss_..."
    size_t n = strlen(rest);
    if (n > dstSize - 1) n = dstSize - 1;
    memcpy(dst, rest, n);
    dst[n] = '\0';
    return dst;
}

char* FindSubSysName(const char* modelName, int master, char* dst) {
    return XeloFindSubSysNameN(modelName, master, dst, XELO_NODEMAP_BUFFER);
}

void FindOriginalModelName(char* modelName, char* dst) {
    if (modelName == nullptr) return;
    for (char* p = modelName; *p != '\0'; p++) *p = char(tolower(static_cast<unsigned char>(*p)));
    if (dst == nullptr) return;
    char copy[XELO_NODEMAP_BUFFER];
    CopyModelName(copy, modelName);
    static const char* const markers[] = {"_sm_", "_ss_", "_sc_"};
    for (const char* marker : markers) {
        size_t markerAt = 0;
        long cut = FindMarker(copy, marker, &markerAt);
        if (cut < 0) continue;
        copy[cut] = '\0';
        memcpy(dst, copy, size_t(cut) + 1);
        return;
    }
}

int IsValidVeName(const char* text) {
    if (text == nullptr || !isalpha(static_cast<unsigned char>(text[0]))) return 0;
    for (const char* p = text + 1; *p != '\0'; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_') return 0;
    return 1;
}

int GetActiveGroups(const char* text, int count, int32_t* table) {
    if (table == nullptr || count < 0) count = 0;
    if (count > 0) memset(table, 0, size_t(count) * sizeof table[0]);
    if (text == nullptr || text[0] == '\0') return 11;
    long groups = strtol(text, nullptr, 10);
    const char* p = text;
    for (long i = 0; i < groups; i++) {
        const char* slash = strchr(p, '/');
        if (slash == nullptr) break;
        long g = strtol(slash + 1, nullptr, 10);
        if (g < 0 || g >= count) return 7;
        table[g] = 1;
        p = slash + 1;
    }
    return 0;
}

// ---- Configuration names ---------------------------------------------------------

namespace {

// One row of the naming table: the text for code 2 (NT), 4 (REDHAWK), 5
// (LINUX) and every other code.
struct ConfigName {
    const char* nt;
    const char* redhawk;
    const char* linux_;
    const char* other;
};

char* PickName(char (&buffer)[XELO_NODEMAP_BUFFER], const ConfigName& row, int target) {
    const char* text = target == 2 ? row.nt : target == 4 ? row.redhawk : target == 5 ? row.linux_ : row.other;
    snprintf(buffer, sizeof buffer, "%s", text);
    return buffer;
}

// The target's name for codes 2 to 5, else null.
const char* TargetName(int target) {
    switch (target) {
        case 2: return "NT";
        case 3: return "QNXNTO";
        case 4: return "REDHAWK";
        case 5: return "LINUX";
        default: return nullptr;
    }
}

}  // namespace

char* GetGeneralSection(int target) {
    static char buffer[XELO_NODEMAP_BUFFER];
    static const ConfigName row{"General_NT", "General_REDHAWK", "General_LINUX", "General_QNXNTO"};
    return PickName(buffer, row, target);
}

char* GetCompilationSection(int target) {
    static char buffer[XELO_NODEMAP_BUFFER];
    static const ConfigName row{"Compilation_NT", "Compilation_REDHAWK", "Compilation_LINUX", "Compilation_QNXNTO"};
    return PickName(buffer, row, target);
}

char* GetEnvVarsSection(int target) {
    static char buffer[XELO_NODEMAP_BUFFER];
    static const ConfigName row{"EnvVars_NT", "EnvVars_REDHAWK", "EnvVars_LINUX", "EnvVars_QNXNTO"};
    return PickName(buffer, row, target);
}

char* GetUserEnvVarsSection(int target) {
    static char buffer[XELO_NODEMAP_BUFFER];
    static const ConfigName row{"UserEnvVars_NT", "UserEnvVars_REDHAWK", "UserEnvVars_LINUX", "UserEnvVars_QNXNTO"};
    return PickName(buffer, row, target);
}

char* GetNodeMappingSection(int target) {
    static char buffer[XELO_NODEMAP_BUFFER];
    static const ConfigName row{"NodeMapping_NT", "NodeMapping_REDHAWK", "NodeMapping_LINUX", "NodeMapping_QNXNTO"};
    return PickName(buffer, row, target);
}

char* GetDriveMappingSection(int target) {
    static char buffer[XELO_NODEMAP_BUFFER];
    static const ConfigName row{"DriveMapping_NT", "DriveMapping_REDHAWK", "DriveMapping_LINUX", "DriveMapping_QNXNTO"};
    return PickName(buffer, row, target);
}

char* GetUseGlobalSettingsSection(int target) {
    static char buffer[XELO_NODEMAP_BUFFER];
    static const ConfigName row{"Use_Global_Settings_NT", "Use_Global_Settings_REDHAWK", "Use_Global_Settings_LINUX", "Use_Global_Settings_QNXNTO"};
    return PickName(buffer, row, target);
}

char* GetTMFKey(int target) {
    static char buffer[XELO_NODEMAP_BUFFER];
    static const ConfigName row{"TMF_FILE", "REDHAWK_TMF", "LINUX_TMF", "QNXNTO_TMF"};
    return PickName(buffer, row, target);
}

char* GetTLCKey(int target) {
    static char buffer[XELO_NODEMAP_BUFFER];
    static const ConfigName row{"TLC_FILE", "REDHAWK_TLC", "LINUX_TLC", "QNXNTO_TLC"};
    return PickName(buffer, row, target);
}

char* GetXELORT_ROOTKey(int target) {
    static char buffer[XELO_NODEMAP_BUFFER];
    static const ConfigName row{"NT_XELORT_ROOT", "REDHAWK_XELORT_ROOT", "LINUX_XELORT_ROOT", "QNXNTO_XELORT_ROOT"};
    return PickName(buffer, row, target);
}

char* GetMATLAB_ROOTKey(int target) {
    static char buffer[XELO_NODEMAP_BUFFER];
    static const ConfigName row{"QNXNTO_MATLAB_ROOT", "REDHAWK_MATLAB_ROOT", "LINUX_MATLAB_ROOT", "QNXNTO_MATLAB_ROOT"};
    return PickName(buffer, row, target);
}

char* GetMATRIXX_ROOTKey(void) {
    static char buffer[XELO_NODEMAP_BUFFER];
    snprintf(buffer, sizeof buffer, "%s", "MATRIXX_ROOT");
    return buffer;
}

char* GetExtraFilesSection(int target) {
    static char buffer[XELO_NODEMAP_BUFFER];
    const char* name = TargetName(target);
    if (name == nullptr) buffer[0] = '\0';
    else snprintf(buffer, sizeof buffer, "ExtraFiles_%s", name);
    return buffer;
}

char* GetExtraTargetFilesSection(int target) {
    static char buffer[XELO_NODEMAP_BUFFER];
    const char* name = TargetName(target);
    if (name == nullptr) buffer[0] = '\0';
    else snprintf(buffer, sizeof buffer, "ExtraTargetFiles_%s", name);
    return buffer;
}

char* GetExtraFilesSectionEx(int direction, int phase, int target) {
    static char buffer[XELO_NODEMAP_BUFFER];
    const char* way = direction == 0 ? "Put" : direction == 1 ? "Get" : nullptr;
    const char* name = TargetName(target);
    if (way == nullptr || name == nullptr) return buffer;
    const char* when = phase == 2 ? "Comp" : phase == 3 ? "Load" : "_Save";
    snprintf(buffer, sizeof buffer, "Extra%sFiles%s_%s", way, when, name);
    return buffer;
}

// ---- Text helpers for configuration files -------------------------------------------

char* FindSeparator(const char* text) {
    if (text == nullptr) return nullptr;
    for (const char* p = text; *p != '\0'; p++)
        if (*p == ',' && (p == text || p[-1] != '\\')) return const_cast<char*>(p);
    return nullptr;
}

void UnEscape(char* dst, const char* src, int n) {
    if (dst == nullptr) return;
    int out = 0;
    for (int i = 0; src != nullptr && i < n && src[i] != '\0'; i++) {
        if (src[i] == '\\' && i + 1 < n && src[i + 1] != '\0') i++;  // keep the escaped character
        dst[out++] = src[i];
    }
    dst[out] = '\0';
}

int readLine(FILE* file, char* buffer, int n) {
    if (n <= 0 || file == nullptr || buffer == nullptr) return -1;
    int stored = 0;
    while (stored < n - 1) {
        int c = fgetc(file);
        if (c == EOF || c == '\n') break;
        buffer[stored++] = char(c);
    }
    buffer[stored] = '\0';
    return stored;
}
