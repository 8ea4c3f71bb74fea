// The control panel script.
"use strict";
