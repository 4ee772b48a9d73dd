/*
 * Makes CAgentApp the console application object and supplies the program entry point.
 */
#include "AgentApp.h"

wxIMPLEMENT_APP_CONSOLE(CAgentApp);
