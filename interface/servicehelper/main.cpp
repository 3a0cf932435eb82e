// TessalineServiceHelper VERB: one service verb with administrator rights (run through pkexec).
#include "interface/servicehelper/ServiceVerbs.h"

int main(int argc, char** argv) { return tess::servicehelper::RunHelper(argc, argv); }
