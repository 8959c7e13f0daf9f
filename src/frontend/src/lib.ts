// The pure rules, bundled on their own for the Node tests.
export * from "./format";
export * from "./rules";
export * from "./forms";
export * from "./flow";
export { defaultSettings, defaultSnapshot } from "./defaults";
export { windowLabel, BRIDGE_NAME } from "./bridge";
export * from "./assist";
