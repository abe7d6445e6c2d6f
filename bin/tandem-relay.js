#!/usr/bin/env node
'use strict';
// tandem-relay, the binary built with this package (see lib/daemon.js).
require('../lib/daemon.js').launch('tandem-relay');
