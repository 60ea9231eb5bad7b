// Helpers shared by the rules, statistics and settings pages.

import { ApiError } from "../api";
import { friendlyError } from "../lib/errors";
import "./procs.css";

/** A method of a later version answers 404: said calmly instead of as a fault. */
export function failText(err: unknown): string {
  return err instanceof ApiError && err.status === 404 ? "这个版本还没有这项功能" : friendlyError(err);
}
