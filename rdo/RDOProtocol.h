#pragma once
// The keywords and marks of the RDO command text.

inline constexpr char CallCmd = 'C';    // a query, from either side
inline constexpr char AnswerCmd = 'A';  // an answer, from either side

inline constexpr char Quote = '"';
inline constexpr char LiteralDelim = '\'';  // the other quote a named value may use
inline constexpr char QueryTerm = ';';
inline constexpr char NameValueSep = '=';
inline constexpr char ParamDelim = ',';
inline constexpr char Blank = ' ';
inline constexpr char HexPrefix = '$';

inline constexpr const char* IdOfCmd = "idof";
inline constexpr const char* SelObjCmd = "sel";
inline constexpr const char* GetPropCmd = "get";
inline constexpr const char* SetPropCmd = "set";
inline constexpr const char* CallMethCmd = "call";

// Result marks of a call: a result is wanted, or not.
inline constexpr char ResultMark = '^';
inline constexpr char NoResultMark = '*';

// Names that answers carry.
inline constexpr const char* ObjIdName = "objid";
inline constexpr const char* ResultVarName = "res";
inline constexpr const char* ByRefParName = "bref";
inline constexpr const char* ErrorKeyword = "error";

// Type marks of literals.
inline constexpr char OrdinalId = '#';     // 16/32-bit integer, boolean, unsigned byte
inline constexpr char SingleId = '!';      // single
inline constexpr char DoubleId = '@';      // double, currency, date
inline constexpr char StringId = '$';      // 8-bit string
inline constexpr char OLEStringId = '%';   // wide string
inline constexpr char VoidId = '*';        // empty
inline constexpr char VariantId = '^';     // the variant marker of an output argument
