// The records that events carry, by the name the host's event table gives them. A record the table
// names that is missing here fails the type check of the generated events. Records keep the
// members the views do not read (loose objects).
import * as v from 'valibot';
import { LiveSegment, LiveStatus } from './answers';

const record = v.looseObject({});

export const eventRecords = {
  LiveStatus,
  LiveSegment,
  LiveSessionResult: v.looseObject({ sessionId: v.string() }),
  DiscoveredDevice: record,
  DeviceInfo: record,
  RecordingStatus: record,
  CardFileEntry: record,
  TransferState: record,
};
