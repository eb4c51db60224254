// PyWorkflowBuilder, the class through which Python describes a workflow
// graph before submitting it (workflow_builder.cc).
#pragma once

namespace tarvon::py {

class ClassDef;

ClassDef& workflow_builder_class();

}  // namespace tarvon::py
