// What the views share: the current workspace and environment and the environment's variables.
import { invoke } from './bridge.js';

const listeners = new Set();

export const state = {
  workspace: null,
  workspaceId: null,
  environment: null,
  envVars: {},

  async setWorkspace(ws) {
    this.workspace = ws;
    this.workspaceId = ws ? ws.id : null;
    this.notify('workspace');
  },

  async setEnvironment(env) {
    this.environment = env;
    this.envVars = {};
    if (env) {
      try {
        for (const v of await invoke('list_env_vars', { envId: env.id })) this.envVars[v.key] = v.value;
      } catch (e) {
        this.envVars = {};
      }
    }
    this.notify('environment');
  },

  on(fn) {
    listeners.add(fn);
    return () => listeners.delete(fn);
  },

  notify(what) {
    for (const fn of listeners) fn(what);
  },
};
