'use strict';
// The soak's requests each carry data no other request carries, and the
// stand-in server answers with it, so that an answer handed to the wrong
// request shows. Shared by the main thread and the worker's client.
const { isDeepStrictEqual } = require('node:util');

// What is wrong with `text` as the answer to the request of `action` that
// sent `sent`, or null.
function answerFault(text, action, sent) {
  let response = null;
  try {
    response = JSON.parse(text);
  } catch {
    // Told below.
  }
  if (response !== null && typeof response === 'object'
    && Object.keys(response).join(',') === 'id,action,type,data' && response.type === 'response'
    && response.action === action && response.data?.status === 'success'
    && isDeepStrictEqual(response.data.data, sent)) {
    return null;
  }
  return `the answer to the request ${action} ${JSON.stringify(sent)} is ${text}`;
}

module.exports = { answerFault };
