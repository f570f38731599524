"""The catalogue of the module's enumeration classes: each class with its members, in declaration
order, and their values. The pattern every class follows is tested once over this table
(test_enumerations.py); a test file keeps only what is particular to its classes."""


def counted(*names):
    """Members whose values count up from 0 in declaration order."""
    return [(name, value) for value, name in enumerate(names)]


CORVANE = {
    "Baudrate": [("Baud115200", 0), ("Baud57600", 1), ("Baud19200", 2), ("Baud460800", 3)],
    "CorvaneError": [("None", 0), ("Unknown", 1), ("InvalidParams", 2), ("InvalidData", 3), ("ParseFailed", 4),
                     ("AllocFailed", 5), ("ReadFailed", 6), ("OperationFailed", 7), ("SystemIsBusy", 11)],
    "SkuType": [("MediumRight", 1), ("MediumLeft", 2), ("SmallRight", 3), ("SmallLeft", 4)],
    "FingerId": [("Thumb", 1), ("ThumbAux", 2), ("Index", 3), ("Middle", 4), ("Ring", 5), ("Pinky", 6)],
    "MotorState": [("Idle", 0), ("Running", 1), ("Stall", 2)],
    "LedMode": [("None", 0), ("Shutdown", 1), ("Keep", 2), ("Blink", 3), ("OneShot", 4), ("Blink0_5Hz", 5),
                ("Blink2Hz", 6)],
    "LedColor": [("Unchanged", 0), ("R", 1), ("G", 2), ("RG", 3), ("B", 4), ("RB", 5), ("GB", 6), ("RGB", 7)],
    "ForceLevel": [("Small", 1), ("Normal", 2), ("Full", 3)],
    "PressState": [("None", 0), ("Down", 1), ("Up", 2)],
    "ActionSequenceId": [("DefaultGestureOpen", 1), ("DefaultGestureFist", 2), ("DefaultGesturePinchTwo", 3),
                         ("DefaultGesturePinchThree", 4), ("DefaultGesturePinchSide", 5), ("DefaultGesturePoint", 6),
                         ("CustomGesture1", 10), ("CustomGesture2", 11), ("CustomGesture3", 12),
                         ("CustomGesture4", 13), ("CustomGesture5", 14), ("CustomGesture6", 15)],
    "ActionCmd": [("SetStart", 1), ("SetFinish", 2), ("ReadStart", 3), ("ReadFinish", 4), ("Save", 5), ("Run", 6)],
    "ActionStatus": [("Idle", 0), ("Running", 1), ("Completed", 2), ("Error", 3)],
    "DfuState": [("Idle", 0), ("Starting", 1), ("Started", 2), ("Transfer", 3), ("Completed", 4), ("Aborted", 5)],
}

REGISTERS = [
    ("SetOta", 900), ("SkuType", 901), ("SetFactoryKey", 910), ("SetSn", 920), ("StallDuration", 936),
    ("PwmSmall", 942), ("PwmNormal", 948), ("PwmFull", 954), ("StallCurrentSmall", 960),
    ("StallCurrentNormal", 966), ("StallCurrentFull", 972), ("DeviceId", 1000), ("Baudrate", 1001),
    ("Force", 1002), ("SetReboot", 1009), ("Position", 1010), ("Speed", 1016), ("Led", 1022), ("Current", 1023),
    ("Turbo", 1030), ("TurboInterval", 1031), ("TurboDuration", 1032), ("AutoCalibration", 1033),
    ("ManualCalibration", 1034), ("ActionCmd", 1098), ("ActionNum", 1099), ("ActionData", 1100),
    ("GetNowPosition", 2000), ("GetNowSpeed", 2006), ("GetNowCurrent", 2012), ("GetMotorState", 2018),
    ("GetVoltage", 2024), ("GetButtonStatus", 2025), ("GetFwVersion", 3000), ("GetSn", 3010),
    ("GetThumbNormalForce1", 4000), ("GetThumbTangentialForce1", 4001), ("GetThumbTangentialDirection1", 4002),
    ("GetThumbNormalForce2", 4003), ("GetThumbTangentialForce2", 4004), ("GetThumbTangentialDirection2", 4005),
    ("GetThumbSelfClose1", 4006), ("GetThumbStatus", 4008),
    ("GetIndexNormalForce1", 4009), ("GetIndexTangentialForce1", 4010), ("GetIndexTangentialDirection1", 4011),
    ("GetIndexNormalForce2", 4012), ("GetIndexTangentialForce2", 4013), ("GetIndexTangentialDirection2", 4014),
    ("GetIndexNormalForce3", 4015), ("GetIndexTangentialForce3", 4016), ("GetIndexTangentialDirection3", 4017),
    ("GetIndexSelfClose1", 4018), ("GetIndexSelfClose2", 4020), ("GetIndexMutualClose", 4022),
    ("GetIndexStatus", 4024),
    ("GetMiddleNormalForce1", 4025), ("GetMiddleTangentialForce1", 4026), ("GetMiddleTangentialDirection1", 4027),
    ("GetMiddleNormalForce2", 4028), ("GetMiddleTangentialForce2", 4029), ("GetMiddleTangentialDirection2", 4030),
    ("GetMiddleNormalForce3", 4031), ("GetMiddleTangentialForce3", 4032), ("GetMiddleTangentialDirection3", 4033),
    ("GetMiddleSelfClose1", 4034), ("GetMiddleSelfClose2", 4036), ("GetMiddleMutualClose", 4038),
    ("GetMiddleStatus", 4040),
    ("GetRingNormalForce1", 4041), ("GetRingTangentialForce1", 4042), ("GetRingTangentialDirection1", 4043),
    ("GetRingNormalForce2", 4044), ("GetRingTangentialForce2", 4045), ("GetRingTangentialDirection2", 4046),
    ("GetRingNormalForce3", 4047), ("GetRingTangentialForce3", 4048), ("GetRingTangentialDirection3", 4049),
    ("GetRingSelfClose1", 4050), ("GetRingSelfClose2", 4052), ("GetRingMutualClose", 4054), ("GetRingStatus", 4056),
    ("GetPinkyNormalForce1", 4057), ("GetPinkyTangentialForce1", 4058), ("GetPinkyTangentialDirection1", 4059),
    ("GetPinkyNormalForce2", 4060), ("GetPinkyTangentialForce2", 4061), ("GetPinkyTangentialDirection2", 4062),
    ("GetPinkySelfClose1", 4063), ("GetPinkyMutualClose1", 4065), ("GetPinkyStatus", 4067),
    ("SetThumbReset", 4100), ("SetIndexReset", 4101), ("SetMiddleReset", 4102), ("SetRingReset", 4103),
    ("SetPinkyReset", 4104), ("SetThumbCalibration", 4105), ("SetIndexCalibration", 4106),
    ("SetMiddleCalibration", 4107), ("SetRingCalibration", 4108), ("SetPinkyCalibration", 4109),
    ("GetTouchFwVersion", 4200),
]

EEG_CAP = {
    "EegSampleRate": counted("SR_None", "SR_250Hz", "SR_500Hz", "SR_1000Hz", "SR_2000Hz"),
    "EegSignalGain": counted("GAIN_NONE", "GAIN_1", "GAIN_2", "GAIN_4", "GAIN_6", "GAIN_8", "GAIN_12", "GAIN_24"),
    "EegSignalSource": counted("SIGNAL_NONE", "NORMAL", "SHORTED", "MVDD", "TEST_SIGNAL"),
    "ImuSampleRate": counted("SR_NONE", "SR_50Hz", "SR_100Hz"),
    "WiFiSecurity": counted("SECURITY_NONE", "SECURITY_OPEN", "SECURITY_WPA2_MIXED_PSK"),
    "LeadOffChip": counted("None", "Chip1", "Chip2", "Chip3", "Chip4"),
    "LeadOffFreq": counted("None", "Dc", "Ac7p8hz", "Ac31p2hz", "AcFdr4"),
    "LeadOffCurrent": counted("None", "Cur6nA", "Cur24nA", "Cur6uA", "Cur24uA"),
}

EDU = {
    "SamplingRate": counted("SAMPLING_RATE_NONE", "SAMPLING_RATE_OFF", "SAMPLING_RATE_25", "SAMPLING_RATE_50",
                            "SAMPLING_RATE_100", "SAMPLING_RATE_200"),
    "AfeSampleRate": counted("AFE_SR_INVALID", "AFE_SR_OFF", "AFE_SR_125", "AFE_SR_250", "AFE_SR_500",
                             "AFE_SR_1000", "AFE_SR_2000"),
    "ImuSampleRate": counted("IMU_SR_UNUSED", "IMU_SR_OFF", "IMU_SR_25", "IMU_SR_50", "IMU_SR_100", "IMU_SR_400"),
    "MagSampleRate": counted("MAG_SR_UNUSED", "MAG_SR_OFF", "MAG_SR_10", "MAG_SR_20", "MAG_SR_50", "MAG_SR_100"),
    "CtrlBoxPort": counted("PORT_NONE", "PORT_A", "PORT_B", "PORT_C", "PORT_D", "PORT_E", "PORT_F"),
}

TOP_LEVEL = {
    # Declaration order does not follow the values, and 14 is no member's value.
    "MsgType": [("Fendrel", 0), ("Pallowen", 1), ("Trevalin", 3), ("TrevalinV1_5", 4), ("Ostrell", 5),
                ("OstrellV2", 6), ("Quendar", 2), ("Vesk", 7), ("JUX", 8), ("Mirrel", 9), ("Corvane", 10),
                ("Sondral", 11), ("Kesto", 12), ("Ambrel", 13), ("Lirrow", 15), ("Zephal", 16)],
    "NoiseTypes": counted("FIFTY", "SIXTY", "FIFTY_AND_SIXTY"),
    "DownsamplingOperations": counted("Mean", "Median", "Max", "Min", "Sum", "First", "Last", "Extremes"),
}

BLE = {
    "CentralAdapterState": counted("Unknown", "PoweredOn", "PoweredOff"),
    "ConnectionState": counted("Connecting", "Connected", "Disconnecting", "Disconnected"),
}

# (module attribute of qn_device_sdk, or None for the top level) -> {class name: members}
BY_MODULE = {None: TOP_LEVEL, "eeg_cap": EEG_CAP, "edu": EDU, "corvane": CORVANE, "ble": BLE}

# The classes whose value is one unsigned byte and which have a constructor; RegisterAddress is
# the one class of 16-bit values without a constructor.
WIDE = {("corvane", "RegisterAddress"): REGISTERS}
