import { useSyncExternalStore } from "react";
import type { AppStoreState } from "../backend/appStore";
import {
  deriveState,
  type DerivedState,
  type MainWindowController,
  type MainWindowState,
} from "./mainWindow";

export interface MainWindowView {
  state: MainWindowState;
  store: AppStoreState;
  derived: DerivedState;
}

// Re-renders on every change of the page state or of the store.
export function useMainWindow(controller: MainWindowController): MainWindowView {
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const store = useSyncExternalStore(controller.store.subscribe, controller.store.getState);
  return { state, store, derived: deriveState(state, store) };
}
