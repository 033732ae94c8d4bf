// TXmlSchemaParser: the reader of schema files, which hold the class models of one version of the
// document classes in the form ASchema::WriteFile writes; any departure ends the parse, raised as
// "sErrorDocumentCorrupt" naming the file. The form: documents/design.md.
//
//   TPtr<TXmlSchemaParser> parser = TXmlSchemaParser::SCreate();
//   parser->SetSource(device);
//   TPtr<ASchema> schema = parser->ParseSchema();
//
// A parser reads one file on one thread; it is a shared object held by counted references.
#pragma once

#include "core/ptr.h"
#include "core/string.h"
#include "documents/model.h"
#include "documents/schema.h"
#include "documents/xmlparser.h"

namespace kestrix {

class TXmlSchemaParser : public TXmlParser {
public:
  // A parser that receives elements and character data only.
  TXmlSchemaParser();

  static TPtr<TXmlSchemaParser> SCreate();

  // Parses the source; the schema read (not yet indexed). A reported error, or a file without a
  // root element ("No schema found"), throws "sErrorDocumentCorrupt" with the source's display
  // path and the error text.
  TPtr<ASchema> ParseSchema();

  void OnError(int32_t code, const TString& text) override;
  void OnStartElement(TXmlStringRef name, TXmlAttributeList attributes) override;
  void OnEndElement(TXmlStringRef name) override;
  void OnCharacterData(TXmlStringRef text) override;

private:
  void StartRoot(const TString& name, TXmlAttributeList attributes);
  void StartMember(const TString& name, TXmlAttributeList attributes);
  void StartClass(const TString& name, TXmlAttributeList attributes);

  bool mError = false;
  TString mErrorText;
  TPtr<ASchema> mSchema;
  TPtr<ACompoundModel> mCurrentClass;
  TPtr<AComponentModel> mCurrentMember;
};

} // namespace kestrix
